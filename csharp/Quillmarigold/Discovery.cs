using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Net;
using System.Net.NetworkInformation;
using System.Net.Sockets;
using System.Text;

namespace Quillmarigold
{
    /// <summary>Finding servers by the discovery phrase, to given hosts or by broadcast.</summary>
    public static class Discovery
    {
        /// <summary>
        /// Sends the discovery phrase to <paramref name="hosts"/>, or with none to the broadcast address of
        /// every IPv4 interface, and collects the answers for the whole timeout.
        /// </summary>
        /// <param name="hosts">Names or dotted addresses; null or empty to broadcast.</param>
        /// <param name="millisecondsTimeout">How long answers are collected; the call blocks that long.</param>
        /// <param name="port">The discovery port asked.</param>
        /// <returns>
        /// Each answering address once, dotted, in order of first answer. With hosts, only answers from
        /// their addresses count (anyone on the network can answer); by broadcast, a machine answering
        /// from several addresses is listed under each.
        /// </returns>
        /// <exception cref="SocketException">A host has no IPv4 address.</exception>
        /// <exception cref="ArgumentOutOfRangeException">The port is not a UDP port.</exception>
        public static IList<string> Find(IEnumerable<string> hosts = null, int millisecondsTimeout = 1000,
                                         int port = Protocol.DiscoveryPort)
        {
            if (port <= 0 || port > 65535) throw new ArgumentOutOfRangeException("port");
            var asked = new List<IPAddress>();
            if (hosts != null)
            {
                foreach (var host in hosts)
                    asked.Add(Address.Resolve(host));
            }
            var broadcast = asked.Count == 0;
            var targets = broadcast ? BroadcastAddresses() : asked;

            var answered = new List<string>();
            var answer = Encoding.ASCII.GetBytes(Protocol.DiscoveryAnswer);
            var phrase = Encoding.ASCII.GetBytes(Protocol.DiscoveryPhrase);
            using (var socket = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp))
            {
                if (broadcast) socket.EnableBroadcast = true;
                var clock = Stopwatch.StartNew();
                foreach (var target in targets)
                {
                    try
                    {
                        socket.SendTo(phrase, new IPEndPoint(target, port));
                    }
                    catch (SocketException)
                    {
                        // An interface going down or a host out of reach only means no answer from there.
                    }
                }
                var buffer = new byte[64];
                for (;;)
                {
                    var left = (long)Math.Max(millisecondsTimeout, 0) - clock.ElapsedMilliseconds;
                    if (left <= 0 || !socket.Poll((int)Math.Min(left * 1000, int.MaxValue), SelectMode.SelectRead))
                        break;
                    EndPoint from = new IPEndPoint(IPAddress.Any, 0);
                    int n;
                    try
                    {
                        n = socket.ReceiveFrom(buffer, ref from);
                    }
                    catch (SocketException)
                    {
                        continue;  // a refusal from a host with no server, on some systems
                    }
                    var source = ((IPEndPoint)from).Address;
                    if (n != answer.Length || !SameBytes(buffer, answer, n)) continue;
                    if (!broadcast && !asked.Contains(source)) continue;
                    var dotted = source.ToString();
                    if (!answered.Contains(dotted)) answered.Add(dotted);
                }
            }
            return answered;
        }

        /// <summary>
        /// The broadcast address of every IPv4 interface that is up and not the loopback, each once.
        /// </summary>
        public static IList<IPAddress> BroadcastAddresses()
        {
            var found = new List<IPAddress>();
            NetworkInterface[] interfaces;
            try
            {
                interfaces = NetworkInterface.GetAllNetworkInterfaces();
            }
            catch (NetworkInformationException)
            {
                return found;
            }
            foreach (var i in interfaces)
            {
                if (i.OperationalStatus == OperationalStatus.Down ||
                    i.NetworkInterfaceType == NetworkInterfaceType.Loopback)
                    continue;
                IPInterfaceProperties properties;
                try
                {
                    properties = i.GetIPProperties();
                }
                catch (NetworkInformationException)
                {
                    continue;
                }
                foreach (var unicast in properties.UnicastAddresses)
                {
                    if (unicast.Address.AddressFamily != AddressFamily.InterNetwork) continue;
                    IPAddress mask;
                    try
                    {
                        mask = unicast.IPv4Mask;
                    }
                    catch (NotImplementedException)
                    {
                        continue;  // some platforms give no masks
                    }
                    if (mask == null) continue;
                    var a = unicast.Address.GetAddressBytes();
                    var m = mask.GetAddressBytes();
                    // A /32 (a point-to-point link) has no broadcast address.
                    if (m[0] == 255 && m[1] == 255 && m[2] == 255 && m[3] == 255) continue;
                    var b = new byte[4];
                    for (var k = 0; k < 4; ++k)
                        b[k] = (byte)(a[k] | ~m[k]);
                    var address = new IPAddress(b);
                    if (!found.Contains(address)) found.Add(address);
                }
            }
            return found;
        }

        static bool SameBytes(byte[] a, byte[] b, int n)
        {
            for (var k = 0; k < n; ++k)
            {
                if (a[k] != b[k]) return false;
            }
            return true;
        }
    }

    static class Address
    {
        // The IPv4 address of a dotted address or a name.
        internal static IPAddress Resolve(string host)
        {
            if (host == null) throw new ArgumentNullException("host");
            IPAddress parsed;
            if (IPAddress.TryParse(host, out parsed))
            {
                if (parsed.AddressFamily == AddressFamily.InterNetwork) return parsed;
                throw new SocketException((int)SocketError.HostNotFound);
            }
            foreach (var a in Dns.GetHostAddresses(host))
            {
                if (a.AddressFamily == AddressFamily.InterNetwork) return a;
            }
            throw new SocketException((int)SocketError.HostNotFound);
        }
    }
}
