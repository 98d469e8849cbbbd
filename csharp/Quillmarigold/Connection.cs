using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Quillmarigold
{
    /// <summary>
    /// A client of a server: the request connection, then the notification connection from the same
    /// local address (the server pairs the two by it).
    /// </summary>
    /// <remarks>
    /// <para>Three threads of its own: one sends the requests in turn, one reads replies and completes
    /// the requests' tasks, one reads notifications and raises <see cref="NotificationReceived"/>.
    /// Every member may be used from any thread.</para>
    /// <para>One request is on the wire at a time, in the order they were made: the server answers no
    /// failed request, so a reply is only known to be its request's by coming while that request
    /// waits. A reply that comes while none waits (a late one, after its request timed out, or a
    /// second one) is dropped and counted in <see cref="DroppedReplies"/>.</para>
    /// <para>A notification goes to the handlers of <see cref="NotificationReceived"/> when there are
    /// any as it comes, and otherwise waits in a queue for <see cref="TryGetNotification(out Notification)"/>,
    /// within <see cref="MaxQueuedNotifications"/> and <see cref="MaxQueuedBytes"/>: one more ends the
    /// connection, since a client that cannot keep up is better told than silently given gaps.</para>
    /// </remarks>
    public sealed class Connection : IDisposable
    {
        /// <summary>Requests wait this many milliseconds for their reply when no timeout is given.</summary>
        public const int DefaultRequestTimeout = 2000;

        /// <summary>A line longer than this many bytes without its newline ends the connection.</summary>
        public const int MaxLine = 1 << 20;

        internal const string ServerEnded = "the server ended the connection";
        internal const string ClosedByClient = "closed by the client";
        internal const string LineTooLong = "a line from the server is longer than 1048576 bytes";
        internal const string SendCut = "a request could not be sent within its timeout";
        internal const string SendFailed = "a request could not be sent";

        readonly Socket requests;
        readonly Socket notifications;
        readonly string localAddress;
        readonly Thread sender, replyReader, notificationReader;

        // Guards everything below, and is the monitor the threads wait on.
        readonly object state = new object();
        // closed: by Close. shut: both sockets shut down, by Close or by a limit or a failed send.
        bool closed, shut, requestsEnded, notificationsEnded;
        string endReason;
        readonly Queue<Pending> pending = new Queue<Pending>();
        Pending inFlight;
        // The request being written; the watchdog clears it when it cuts the send.
        Pending sending;
        readonly Queue<Notification> queue = new Queue<Notification>();
        long queuedBytes;
        long dropped;
        int maxQueuedNotifications = 4096;
        int maxQueuedBytes = 1 << 20;
        EventHandler<NotificationEventArgs> notificationReceived;

        // A request and the task its caller holds.
        sealed class Pending
        {
            public byte[] Data;
            public long Deadline;  // in Clock ticks; long.MaxValue for none
            public int Timeout;
            public readonly TaskCompletionSource<IDictionary<string, object>> Done =
                new TaskCompletionSource<IDictionary<string, object>>(TaskCreationOptions.RunContinuationsAsynchronously);
        }

        static readonly Stopwatch Clock = Stopwatch.StartNew();

        Connection(Socket requests, Socket notifications)
        {
            this.requests = requests;
            this.notifications = notifications;
            localAddress = ((IPEndPoint)requests.LocalEndPoint).Address.ToString();
            sender = Start(SendRequests, "quillmarigold requests");
            replyReader = Start(ReadReplies, "quillmarigold replies");
            notificationReader = Start(ReadNotifications, "quillmarigold notifications");
        }

        static Thread Start(ThreadStart body, string name)
        {
            // Background: a game that forgets to close still exits.
            var thread = new Thread(body) { IsBackground = true, Name = name };
            thread.Start();
            return thread;
        }

        /// <summary>
        /// Connects to <paramref name="port"/> (requests) and the port above (notifications) of
        /// <paramref name="host"/>, each within the timeout. Usable at once: a request sent before the
        /// server has paired the two connections is answered once it has.
        /// </summary>
        /// <exception cref="SocketException">The host has no IPv4 address, or a connection is refused.</exception>
        /// <exception cref="TimeoutException">A connection could not be made within the timeout.</exception>
        /// <exception cref="ArgumentOutOfRangeException">The port has no port above it, or the timeout is negative.</exception>
        public static Connection Open(string host = Protocol.DefaultHost, int port = Protocol.RequestPort,
                                      int millisecondsTimeout = Protocol.ConnectTimeout)
        {
            if (port <= 0 || port >= 65535) throw new ArgumentOutOfRangeException("port");
            if (millisecondsTimeout < 0) throw new ArgumentOutOfRangeException("millisecondsTimeout");
            var address = Address.Resolve(host);
            var requestSocket = ConnectWithin(new IPEndPoint(address, port), null, millisecondsTimeout);
            Socket notificationSocket;
            try
            {
                // The server pairs a client's two connections by their local address.
                var local = ((IPEndPoint)requestSocket.LocalEndPoint).Address;
                notificationSocket = ConnectWithin(new IPEndPoint(address, port + 1), local, millisecondsTimeout);
            }
            catch
            {
                requestSocket.Close();
                throw;
            }
            requestSocket.NoDelay = true;
            return new Connection(requestSocket, notificationSocket);
        }

        static Socket ConnectWithin(IPEndPoint to, IPAddress from, int millisecondsTimeout)
        {
            var socket = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
            try
            {
                if (from != null) socket.Bind(new IPEndPoint(from, 0));
                socket.Blocking = false;
                try
                {
                    socket.Connect(to);
                }
                catch (SocketException e)
                {
                    if (e.SocketErrorCode != SocketError.WouldBlock && e.SocketErrorCode != SocketError.InProgress)
                        throw;
                    if (!socket.Poll(Microseconds(millisecondsTimeout), SelectMode.SelectWrite))
                        throw new TimeoutException("no connection to " + to + " within " + millisecondsTimeout + " ms");
                    var error = (int)socket.GetSocketOption(SocketOptionLevel.Socket, SocketOptionName.Error);
                    if (error != 0) throw new SocketException(error);
                }
                socket.Blocking = true;
                return socket;
            }
            catch
            {
                socket.Close();
                throw;
            }
        }

        static int Microseconds(long milliseconds)
        {
            return (int)Math.Min(Math.Max(milliseconds, 0) * 1000, int.MaxValue);
        }

        /// <summary>The local address both connections come from.</summary>
        public string LocalAddress
        {
            get { return localAddress; }
        }

        /// <summary>False once closed, once a limit ended the connection, or once the server ended either connection.</summary>
        public bool IsOpen
        {
            get
            {
                lock (state)
                    return endReason == null && !closed && !requestsEnded && !notificationsEnded;
            }
        }

        /// <summary>
        /// Why the connection ended: "the server ended the connection", "closed by the client", a limit
        /// passed, a request that could not be sent; null while it is open. The first reason stays.
        /// </summary>
        public string EndReason
        {
            get
            {
                lock (state)
                    return endReason;
            }
        }

        /// <summary>
        /// Reply lines that came while no request waited: a handler that replied twice, or late, after
        /// its request had timed out. Stops at <see cref="long.MaxValue"/>.
        /// </summary>
        public long DroppedReplies
        {
            get
            {
                lock (state)
                    return dropped;
            }
        }

        /// <summary>How many notifications may wait in the queue (4096 unless set); 0: none may.</summary>
        public int MaxQueuedNotifications
        {
            get { lock (state) return maxQueuedNotifications; }
            set
            {
                if (value < 0) throw new ArgumentOutOfRangeException("value");
                lock (state) maxQueuedNotifications = value;
            }
        }

        /// <summary>
        /// How many bytes of notifications (both lines and their newlines, as they came) may wait in the
        /// queue (1 MiB unless set).
        /// </summary>
        public int MaxQueuedBytes
        {
            get { lock (state) return maxQueuedBytes; }
            set
            {
                if (value < 0) throw new ArgumentOutOfRangeException("value");
                lock (state) maxQueuedBytes = value;
            }
        }

        /// <summary>
        /// Raised on the connection's notification thread for each notification, in order, while it has
        /// handlers; without, notifications queue for <see cref="TryGetNotification(out Notification)"/>.
        /// A handler may send requests and close the connection; it holds up the notifications behind it.
        /// Game engines allow their objects to be touched on their main thread only: there, queue and poll.
        /// A handler that throws ends the connection, with the error in <see cref="EndReason"/>.
        /// </summary>
        public event EventHandler<NotificationEventArgs> NotificationReceived
        {
            add { lock (state) notificationReceived += value; }
            remove { lock (state) notificationReceived -= value; }
        }

        /// <summary>
        /// Raised once on the notification thread when the notification connection has ended, whatever
        /// ended it (see <see cref="EndReason"/>).
        /// </summary>
        public event EventHandler Ended;

        /// <summary>
        /// Sends <c>METHOD RESOURCE\nBODY</c> in one write after the requests made before it, and waits for
        /// its reply. See <see cref="RequestAsync"/>.
        /// </summary>
        /// <returns>The reply's object.</returns>
        /// <exception cref="TimeoutException">No reply within the timeout (the server answers no failed request).</exception>
        /// <exception cref="ConnectionClosedException">The connection ended, or was closed, before the reply.</exception>
        /// <exception cref="ObjectDisposedException">The connection had been closed.</exception>
        /// <exception cref="FormatException">The reply line is not an object of the dialect.</exception>
        /// <exception cref="ArgumentException">A request longer than <see cref="Protocol.MaxRequest"/> bytes, a
        /// method or resource holding a line break, or a body the dialect cannot write.</exception>
        public IDictionary<string, object> Request(string method, string resource,
                                                   IDictionary<string, object> body = null,
                                                   int millisecondsTimeout = DefaultRequestTimeout)
        {
            // The task is completed by the connection's own threads: waiting on it needs no other.
            return RequestAsync(method, resource, body, millisecondsTimeout).GetAwaiter().GetResult();
        }

        /// <summary>
        /// Queues <c>METHOD RESOURCE\nBODY</c> (no body: a request without one, as GET takes) and gives the
        /// task of its reply, which the connection's reply thread completes; continuations do not run on
        /// it. The timeout runs from this call and covers waiting for the requests before it, the send
        /// and the reply; <see cref="Timeout.Infinite"/> for none. A request whose send the timeout cuts
        /// ends the connection, since part of it may have gone.
        /// </summary>
        /// <returns>The task of the reply's object; it fails with the exceptions <see cref="Request"/> throws.</returns>
        /// <exception cref="ObjectDisposedException">The connection had been closed.</exception>
        /// <exception cref="ArgumentException">A request longer than <see cref="Protocol.MaxRequest"/> bytes, a
        /// method or resource holding a line break, or a body the dialect cannot write.</exception>
        public Task<IDictionary<string, object>> RequestAsync(string method, string resource,
                                                              IDictionary<string, object> body = null,
                                                              int millisecondsTimeout = DefaultRequestTimeout)
        {
            if (method == null) throw new ArgumentNullException("method");
            if (resource == null) throw new ArgumentNullException("resource");
            if (millisecondsTimeout < Timeout.Infinite) throw new ArgumentOutOfRangeException("millisecondsTimeout");
            if (method.IndexOfAny(LineBreaks) >= 0 || resource.IndexOfAny(LineBreaks) >= 0)
                throw new ArgumentException("a method or resource holds no line break");
            var data = Encoding.UTF8.GetBytes(method + " " + resource + "\n" + (body == null ? "" : Json.Encode(body)));
            if (data.Length > Protocol.MaxRequest)
                throw new ArgumentException("the request is longer than " + Protocol.MaxRequest + " bytes");
            var request = new Pending
            {
                Data = data,
                Timeout = millisecondsTimeout,
                Deadline = millisecondsTimeout == Timeout.Infinite
                    ? long.MaxValue
                    : Clock.ElapsedTicks + millisecondsTimeout * (Stopwatch.Frequency / 1000),
            };
            lock (state)
            {
                if (closed) throw new ObjectDisposedException(GetType().FullName, "the connection is closed");
                if (shut || requestsEnded) return Failed(new ConnectionClosedException(EndedMessage()));
                pending.Enqueue(request);
                Monitor.PulseAll(state);
            }
            return request.Done.Task;
        }

        static readonly char[] LineBreaks = { '\n', '\r' };

        static Task<IDictionary<string, object>> Failed(Exception e)
        {
            var done = new TaskCompletionSource<IDictionary<string, object>>();
            done.SetException(e);
            return done.Task;
        }

        // The end reason for a message, under the lock.
        string EndedMessage()
        {
            return "the connection has ended: " + (endReason ?? ServerEnded);
        }

        /// <summary>The oldest queued notification, if one waits. Never blocks; a game may call it every frame.</summary>
        /// <returns>True with the notification; false when none waits, and after <see cref="Close"/>.</returns>
        public bool TryGetNotification(out Notification notification)
        {
            return TryGetNotification(out notification, 0);
        }

        /// <summary>
        /// The oldest queued notification, waiting up to the timeout for one (<see cref="Timeout.Infinite"/>:
        /// until one comes or the connection ends). Notifications queued before the server ended the
        /// connection can still be taken.
        /// </summary>
        /// <returns>True with the notification; false when none came in time or none will come.</returns>
        public bool TryGetNotification(out Notification notification, int millisecondsTimeout)
        {
            if (millisecondsTimeout < Timeout.Infinite) throw new ArgumentOutOfRangeException("millisecondsTimeout");
            var start = Clock.ElapsedMilliseconds;
            lock (state)
            {
                for (;;)
                {
                    if (closed) break;
                    if (queue.Count > 0)
                    {
                        notification = queue.Dequeue();
                        queuedBytes -= notification.WireSize;
                        return true;
                    }
                    if (notificationsEnded || shut) break;
                    if (millisecondsTimeout == Timeout.Infinite)
                    {
                        Monitor.Wait(state);
                        continue;
                    }
                    var left = millisecondsTimeout - (Clock.ElapsedMilliseconds - start);
                    if (left <= 0) break;
                    Monitor.Wait(state, (int)left);
                }
            }
            notification = null;
            return false;
        }

        /// <summary>
        /// Ends both connections and wakes every waiting call (requests fail with
        /// <see cref="ConnectionClosedException"/>), then waits for the connection's threads, but the
        /// calling one. Any thread, any number of times; later requests throw
        /// <see cref="ObjectDisposedException"/>.
        /// </summary>
        public void Close()
        {
            End(ClosedByClient, true);
            foreach (var thread in new[] { sender, replyReader, notificationReader })
            {
                if (thread != Thread.CurrentThread) thread.Join();
            }
            requests.Close();
            notifications.Close();
        }

        /// <summary>The same as <see cref="Close"/>.</summary>
        public void Dispose()
        {
            Close();
        }

        // Ends the connection for reason (kept unless one is set already): fails every request, wakes
        // every waiter and shuts both sockets down, which ends the readers. byClient: Close was called.
        void End(string reason, bool byClient)
        {
            var failed = new List<Pending>();
            lock (state)
            {
                if (byClient && closed) return;
                closed |= byClient;
                shut = true;
                if (endReason == null) endReason = reason;
                if (inFlight != null) failed.Add(inFlight);
                inFlight = null;
                failed.AddRange(pending);
                pending.Clear();
                Monitor.PulseAll(state);
            }
            Fail(failed, "the connection was closed before a reply: " + reason);
            foreach (var socket in new[] { requests, notifications })
            {
                try
                {
                    socket.Shutdown(SocketShutdown.Both);
                }
                catch (SocketException)
                {
                    // Not connected any more: nothing to wake.
                }
                catch (ObjectDisposedException)
                {
                }
            }
        }

        static void Fail(List<Pending> requests, string message)
        {
            foreach (var r in requests)
                r.Done.TrySetException(new ConnectionClosedException(message));
        }

        // --- the sender ----------------------------------------------------------

        void SendRequests()
        {
            for (;;)
            {
                Pending request;
                lock (state)
                {
                    while (pending.Count == 0 && !shut && !requestsEnded)
                        Monitor.Wait(state);
                    if (shut || requestsEnded)
                    {
                        Fail(new List<Pending>(pending), "the connection was closed before a reply: " + (endReason ?? ServerEnded));
                        pending.Clear();
                        return;
                    }
                    request = pending.Dequeue();
                    if (Clock.ElapsedTicks >= request.Deadline)
                    {
                        // Never sent, so the connection stays in step.
                        request.Done.TrySetException(TimedOut(request));
                        continue;
                    }
                    // In flight before the send, so that no reply can come in between.
                    inFlight = request;
                }
                string failure = Send(request);
                if (failure != null)
                {
                    End(failure, false);
                    continue;
                }
                lock (state)
                {
                    while (inFlight == request)
                    {
                        if (request.Deadline == long.MaxValue)
                        {
                            Monitor.Wait(state);
                            continue;
                        }
                        var left = MillisecondsLeft(request);
                        if (left <= 0)
                        {
                            inFlight = null;
                            request.Done.TrySetException(TimedOut(request));
                            break;
                        }
                        Monitor.Wait(state, (int)Math.Min(left + 1, int.MaxValue));
                    }
                }
            }
        }

        static TimeoutException TimedOut(Pending request)
        {
            return new TimeoutException("no reply within " + request.Timeout + " ms");
        }

        // Sends the whole request before its deadline: null, or why the connection must end. A blocking
        // send is not bounded by the socket's own timeout (one call may wait on it again and again), so at
        // the deadline a timer shuts the sockets down, which ends the send.
        string Send(Pending request)
        {
            Timer watchdog = null;
            lock (state)
                sending = request;
            if (request.Deadline != long.MaxValue)
                watchdog = new Timer(CutSend, request, Math.Max(MillisecondsLeft(request), 0), Timeout.Infinite);
            var failed = false;
            try
            {
                var done = 0;
                while (done < request.Data.Length && !failed)
                {
                    SocketError error;
                    var n = requests.Send(request.Data, done, request.Data.Length - done, SocketFlags.None, out error);
                    if (n > 0) done += n;
                    failed = error != SocketError.Success || n <= 0;
                }
            }
            catch (ObjectDisposedException)
            {
                failed = true;
            }
            catch (SocketException)
            {
                failed = true;
            }
            if (watchdog != null) watchdog.Dispose();
            lock (state)
            {
                var cut = sending == null;
                sending = null;
                if (cut) return SendCut;
            }
            return failed ? SendFailed : null;
        }

        void CutSend(object request)
        {
            lock (state)
            {
                if (sending != request) return;
                sending = null;
            }
            End(SendCut, false);
        }

        static long MillisecondsLeft(Pending request)
        {
            return (request.Deadline - Clock.ElapsedTicks) / (Stopwatch.Frequency / 1000);
        }

        // --- the readers ---------------------------------------------------------

        // Hands each complete line of socket, without its newline, to take until the peer ends, a read
        // fails or take returns false. Gives the reason to end the connection, or null.
        static string ReadLines(Socket socket, Func<byte[], int, int, bool> take)
        {
            var buffer = new byte[4096];
            var held = new byte[4096];
            var heldLength = 0;
            for (;;)
            {
                int n;
                try
                {
                    n = socket.Receive(buffer);
                }
                catch (SocketException)
                {
                    return ServerEnded;
                }
                catch (ObjectDisposedException)
                {
                    return ServerEnded;
                }
                if (n <= 0) return ServerEnded;
                var start = 0;
                for (var k = 0; k < n; ++k)
                {
                    if (buffer[k] != '\n') continue;
                    bool more;
                    if (heldLength == 0)
                    {
                        more = take(buffer, start, k - start);
                    }
                    else
                    {
                        Append(ref held, ref heldLength, buffer, start, k - start);
                        more = take(held, 0, heldLength);
                        heldLength = 0;
                    }
                    if (!more) return null;
                    start = k + 1;
                }
                Append(ref held, ref heldLength, buffer, start, n - start);
                if (heldLength > MaxLine) return LineTooLong;
            }
        }

        static void Append(ref byte[] held, ref int heldLength, byte[] from, int start, int count)
        {
            if (heldLength + count > held.Length)
                System.Array.Resize(ref held, Math.Max(held.Length * 2, heldLength + count));
            Buffer.BlockCopy(from, start, held, heldLength, count);
            heldLength += count;
        }

        static IDictionary<string, object> Decoded(string text)
        {
            try
            {
                return Json.Decode(text);
            }
            catch (FormatException)
            {
                return null;
            }
        }

        void ReadReplies()
        {
            var reason = ReadLines(requests, (bytes, start, count) =>
            {
                Pending request;
                lock (state)
                {
                    request = inFlight;
                    if (request == null)
                    {
                        if (dropped < long.MaxValue) ++dropped;
                        return true;
                    }
                    inFlight = null;
                    Monitor.PulseAll(state);
                }
                var line = Encoding.UTF8.GetString(bytes, start, count);
                try
                {
                    request.Done.TrySetResult(Json.Decode(line));
                }
                catch (FormatException e)
                {
                    request.Done.TrySetException(new FormatException("the reply is no object: " + e.Message, e));
                }
                return true;
            });
            if (reason != ServerEnded) End(reason, false);
            var failed = new List<Pending>();
            lock (state)
            {
                requestsEnded = true;
                if (endReason == null) endReason = ServerEnded;
                if (inFlight != null) failed.Add(inFlight);
                inFlight = null;
                Monitor.PulseAll(state);
                reason = endReason;
            }
            Fail(failed, "the connection was closed before a reply: " + reason);
        }

        void ReadNotifications()
        {
            string head = null;
            var headBytes = 0;
            string stop = null;
            var reason = ReadLines(notifications, (bytes, start, count) =>
            {
                var line = Encoding.UTF8.GetString(bytes, start, count);
                if (head == null)
                {
                    head = line;
                    headBytes = count;
                    return true;
                }
                var blank = head.IndexOf(' ');
                var n = new Notification(blank < 0 ? head : head.Substring(0, blank),
                                         blank < 0 ? "" : head.Substring(blank + 1), line, Decoded(line),
                                         headBytes + count + 2);
                head = null;
                stop = Deliver(n);
                return stop == null;
            });
            if (stop != null) reason = stop;
            if (reason != ServerEnded) End(reason, false);
            lock (state)
            {
                // Only this connection has ended: requests still go.
                if (endReason == null) endReason = reason;
                notificationsEnded = true;
                Monitor.PulseAll(state);
            }
            var ended = Ended;
            if (ended != null)
            {
                try
                {
                    ended(this, EventArgs.Empty);
                }
                catch (Exception)
                {
                    // The connection has ended already; nothing is left to tell.
                }
            }
        }

        // To the handlers, or into the queue within its limits: null, or why the connection must end.
        string Deliver(Notification n)
        {
            EventHandler<NotificationEventArgs> handlers;
            lock (state)
            {
                handlers = notificationReceived;
                if (handlers == null)
                {
                    if (queue.Count + 1 > maxQueuedNotifications || queuedBytes + n.WireSize > maxQueuedBytes)
                        return "the notification queue is full (limit " + maxQueuedNotifications + " notifications, " +
                               maxQueuedBytes + " bytes)";
                    queue.Enqueue(n);
                    queuedBytes += n.WireSize;
                    Monitor.PulseAll(state);
                    return null;
                }
            }
            try
            {
                handlers(this, new NotificationEventArgs(n));
            }
            catch (Exception e)
            {
                return "a notification handler threw " + e.GetType().FullName + ": " + e.Message;
            }
            return null;
        }
    }
}
