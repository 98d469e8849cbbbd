using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Quillmarigold.Tests
{
    // The exchange test server on ports of its own (see tests/exchange/exchange_server.cpp), and a
    // listener that never reads.
    [TestFixture]
    public class ExchangeServerTests
    {
        const int Port = 29731;  // discovery; requests on Port + 18
        Program server;

        [TestFixtureSetUp]
        public void StartServer()
        {
            server = new Program(Built.Path("QM_EXCHANGE_SERVER"), Port.ToString(CultureInfo.InvariantCulture));
            if (!server.WaitForLine("ready", 10000))
            {
                server.Dispose();
                Assert.Fail("the exchange server did not start");
            }
        }

        [TestFixtureTearDown]
        public void StopServer()
        {
            if (server != null) server.Dispose();
        }

        static Connection Open()
        {
            return Connection.Open("127.0.0.1", Port + 18);
        }

        static Dictionary<string, object> Move(int seq)
        {
            return new Dictionary<string, object> { { "seq", seq }, { "x", seq + 0.25 } };
        }

        [Test]
        public void NotificationsReachTheEventOnTheReaderThreadAndTheQueueWithout()
        {
            using (var byEvent = Open())
            using (var polling = Open())
            {
                var heard = new List<Notification>();
                var testThread = Thread.CurrentThread;
                var onReader = true;
                var twoHeard = new ManualResetEventSlim();
                byEvent.NotificationReceived += (sender, e) =>
                {
                    onReader &= Thread.CurrentThread != testThread && sender == byEvent;
                    lock (heard)
                    {
                        heard.Add(e.Notification);
                        if (heard.Count == 2) twoHeard.Set();
                    }
                };
                Assert.AreEqual(200L, byEvent.Request("POST", "exchange/move", Move(1))["code"]);
                Assert.AreEqual(200L, polling.Request("POST", "exchange/move", Move(2))["code"]);
                Assert.IsTrue(twoHeard.Wait(5000));
                Assert.IsTrue(onReader);
                Notification n;
                Assert.IsFalse(byEvent.TryGetNotification(out n), "an event-handled notification is not queued");
                for (var seq = 1; seq <= 2; ++seq)
                {
                    Assert.IsTrue(polling.TryGetNotification(out n, 5000));
                    Assert.AreEqual("POST", n.Method);
                    Assert.AreEqual("move", n.Resource);
                    Assert.AreEqual(seq, n.Body["seq"]);
                    Assert.AreEqual(seq + 0.25, n.Body["x"]);
                    Assert.AreEqual(n.Text, heard[seq - 1].Text);
                }
                Assert.IsFalse(polling.TryGetNotification(out n, 50));
            }
        }

        [Test]
        public void AHandlerMayCloseItsConnection()
        {
            var c = Open();
            var ended = new ManualResetEventSlim();
            c.NotificationReceived += (sender, e) => c.Close();
            c.Ended += (sender, e) => ended.Set();
            using (var mover = Open())
                mover.Request("POST", "exchange/move", Move(1));
            Assert.IsTrue(ended.Wait(5000));
            Assert.AreEqual("closed by the client", c.EndReason);
            Assert.Throws<ObjectDisposedException>(() => c.Request("POST", "exchange/move", Move(2)));
            c.Dispose();
        }

        [Test]
        public void AHandlerThatThrowsEndsTheConnectionWithTheError()
        {
            using (var c = Open())
            {
                var ended = new ManualResetEventSlim();
                c.NotificationReceived += (sender, e) => { throw new InvalidOperationException("boom"); };
                c.Ended += (sender, e) => ended.Set();
                using (var mover = Open())
                    mover.Request("POST", "exchange/move", Move(1));
                Assert.IsTrue(ended.Wait(5000));
                Assert.AreEqual("a notification handler threw System.InvalidOperationException: boom", c.EndReason);
                Assert.IsFalse(c.IsOpen);
            }
        }

        [Test]
        public void ExtraAndLateRepliesAreDroppedAndCountedAndTheConnectionKeepsStep()
        {
            using (var c = Open())
            {
                Assert.AreEqual(1L, c.Request("POST", "exchange/twice", new Dictionary<string, object>())["reply"]);
                Assert.IsTrue(Built.Within(3000, () => c.DroppedReplies == 1));
                var late = new Dictionary<string, object> { { "ms", 300 } };
                Assert.Throws<TimeoutException>(() => c.Request("POST", "exchange/late", late, 100));
                Assert.IsTrue(Built.Within(3000, () => c.DroppedReplies == 2));
                var echoed = c.Request("POST", "exchange/echo", new Dictionary<string, object> { { "n", 7 } });
                Assert.AreEqual(7L, ((IDictionary<string, object>)echoed["body"])["n"]);
                Assert.IsTrue(c.IsOpen);
            }
        }

        [Test]
        public void RequestsAsyncAreSentInTurnAndEachGetsItsOwnReply()
        {
            using (var c = Open())
            {
                var tasks = Enumerable.Range(0, 50)
                    .Select(i => c.RequestAsync("POST", "exchange/echo", new Dictionary<string, object> { { "n", i } }, 10000))
                    .ToList();
                Assert.IsTrue(Task.WaitAll(tasks.ToArray(), 10000));
                for (var i = 0; i < tasks.Count; ++i)
                    Assert.AreEqual((long)i, ((IDictionary<string, object>)tasks[i].Result["body"])["n"]);
                Assert.AreEqual(0, c.DroppedReplies);
                var noLimit = c.Request("POST", "exchange/echo", new Dictionary<string, object> { { "n", -1 } }, Timeout.Infinite);
                Assert.AreEqual(-1L, ((IDictionary<string, object>)noLimit["body"])["n"]);
            }
        }

        [Test]
        public void ARequestWhoseTurnComesAfterItsTimeoutIsNeverSent()
        {
            using (var c = Open())
            {
                var slow = c.RequestAsync("POST", "exchange/late", new Dictionary<string, object> { { "ms", 300 } }, 2000);
                var expired = c.RequestAsync("POST", "exchange/twice", new Dictionary<string, object>(), 100);
                var e = Assert.Throws<AggregateException>(() => expired.Wait(5000));
                Assert.IsInstanceOf<TimeoutException>(e.InnerException);
                Assert.AreEqual(200L, slow.Result["code"]);
                // Had it gone, its two replies would be counted here.
                var echoed = c.Request("POST", "exchange/echo", new Dictionary<string, object> { { "n", 1 } });
                Assert.AreEqual(1L, ((IDictionary<string, object>)echoed["body"])["n"]);
                Thread.Sleep(50);
                Assert.AreEqual(0, c.DroppedReplies);
            }
        }

        [Test]
        public void NumbersGoInTheInvariantCultureOnAFrenchMachine()
        {
            var saved = Thread.CurrentThread.CurrentCulture;
            try
            {
                Thread.CurrentThread.CurrentCulture = new CultureInfo("fr-FR");
                using (var c = Open())
                {
                    var reply = c.Request("POST", "exchange/echo", new Dictionary<string, object> { { "x", 12.75 }, { "y", -3 } });
                    var body = (IDictionary<string, object>)reply["body"];
                    Assert.AreEqual(12.75, body["x"]);
                    Assert.AreEqual(-3L, body["y"]);
                }
            }
            finally
            {
                Thread.CurrentThread.CurrentCulture = saved;
            }
        }

        [Test]
        public void AFullQueueEndsTheConnectionAndWhatWaitsCanStillBeTaken()
        {
            using (var full = Open())
            using (var mover = Open())
            {
                full.MaxQueuedNotifications = 3;
                for (var seq = 1; seq <= 5; ++seq)
                    mover.Request("POST", "exchange/move", Move(seq));
                Assert.IsTrue(Built.Within(5000, () => !full.IsOpen));
                Assert.AreEqual("the notification queue is full (limit 3 notifications, 1048576 bytes)", full.EndReason);
                Notification n;
                for (var seq = 1; seq <= 3; ++seq)
                {
                    Assert.IsTrue(full.TryGetNotification(out n));
                    Assert.AreEqual(seq, n.Body["seq"]);
                }
                Assert.IsFalse(full.TryGetNotification(out n, 100));
                Assert.Throws<ConnectionClosedException>(() => full.Request("POST", "exchange/echo", null));
            }
            using (var bytes = Open())
            using (var mover = Open())
            {
                bytes.MaxQueuedBytes = 100;  // one move is about 50 bytes with its head line
                for (var seq = 1; seq <= 3; ++seq)
                    mover.Request("POST", "exchange/move", Move(seq));
                Assert.IsTrue(Built.Within(5000, () => !bytes.IsOpen));
                Assert.AreEqual("the notification queue is full (limit 4096 notifications, 100 bytes)", bytes.EndReason);
            }
        }

        // Two listeners on neighbouring ports of 127.0.0.1 that accept and never read.
        static TcpListener[] DeafPair()
        {
            for (var attempt = 0; attempt < 50; ++attempt)
            {
                var requests = new TcpListener(IPAddress.Loopback, 0);
                requests.Server.ReceiveBufferSize = 4096;
                requests.Start();
                var port = ((IPEndPoint)requests.LocalEndpoint).Port;
                if (port < 65535)
                {
                    var notifications = new TcpListener(IPAddress.Loopback, port + 1);
                    try
                    {
                        notifications.Start();
                        return new[] { requests, notifications };
                    }
                    catch (SocketException)
                    {
                    }
                }
                requests.Stop();
            }
            Assert.Fail("no two neighbouring ports free");
            return null;
        }

        // Waits of a millisecond or two, where a deadline is often passed by the time it is looked at,
        // against listeners that never answer. So short a timeout may also cut a send, which ends the
        // connection: the next request takes a new one.
        [Test]
        public void ShortTimeoutsEndOnTime()
        {
            var pair = DeafPair();
            var port = ((IPEndPoint)pair[0].LocalEndpoint).Port;
            var connections = new List<Connection> { Connection.Open("127.0.0.1", port) };
            try
            {
                var run = Task.Run(() =>
                {
                    Notification n;
                    for (var k = 0; k < 300; ++k)
                        Assert.IsFalse(connections[0].TryGetNotification(out n, 1 + k % 2));
                    for (var k = 0; k < 100; ++k)
                    {
                        var c = connections[connections.Count - 1];
                        if (!c.IsOpen)
                        {
                            Assert.AreEqual("a request could not be sent within its timeout", c.EndReason);
                            c = Connection.Open("127.0.0.1", port);
                            connections.Add(c);
                        }
                        try
                        {
                            c.Request("GET", "none", null, 1 + k % 3);
                            Assert.Fail("a reply from a listener that never answers");
                        }
                        catch (TimeoutException)
                        {
                        }
                        catch (ConnectionClosedException)
                        {
                        }
                    }
                });
                Assert.IsTrue(run.Wait(20000), "a short wait did not end");
                if (run.IsFaulted) throw run.Exception.InnerException;
            }
            finally
            {
                foreach (var c in connections)
                    c.Dispose();
                foreach (var l in pair)
                    l.Stop();
            }
        }

        [Test]
        public void TheTimeoutCoversTheSendToAServerThatStopsReading()
        {
            var pair = DeafPair();
            try
            {
                using (var c = Connection.Open("127.0.0.1", ((IPEndPoint)pair[0].LocalEndpoint).Port))
                {
                    var body = new Dictionary<string, object> { { "fill", new string('x', 60000) } };
                    var worst = 0L;
                    var cut = false;
                    for (var k = 0; k < 400 && !cut; ++k)
                    {
                        var clock = Stopwatch.StartNew();
                        try
                        {
                            c.Request("POST", "fill", body, 100);
                        }
                        catch (TimeoutException)
                        {
                        }
                        catch (ConnectionClosedException)
                        {
                            cut = true;
                        }
                        worst = Math.Max(worst, clock.ElapsedMilliseconds);
                    }
                    Assert.IsTrue(cut);
                    Assert.AreEqual("a request could not be sent within its timeout", c.EndReason);
                    Assert.Less(worst, 400, "no request outlasts its timeout by much");
                    Assert.IsFalse(c.IsOpen);
                }
            }
            finally
            {
                foreach (var l in pair)
                    l.Stop();
            }
        }
    }
}
