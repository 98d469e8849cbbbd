using System;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using NUnit.Framework;

namespace Quillmarigold.Tests
{
    // Discovery and connecting against sockets of the test's own on loopback.
    [TestFixture]
    public class DiscoveryTests
    {
        // Answers each phrase it gets, once from its own address and once from 127.0.0.2, as a spoofer
        // on the network could.
        [Test]
        public void WithHostsOnlyTheirAnswersCount()
        {
            using (var responder = new UdpClient(new IPEndPoint(IPAddress.Loopback, 0)))
            using (var spoofer = new UdpClient(new IPEndPoint(IPAddress.Parse("127.0.0.2"), 0)))
            {
                var port = ((IPEndPoint)responder.Client.LocalEndPoint).Port;
                var answer = Encoding.ASCII.GetBytes(Protocol.DiscoveryAnswer);
                var heard = 0;
                var answering = new Thread(() =>
                {
                    responder.Client.ReceiveTimeout = 5000;
                    try
                    {
                        var from = new IPEndPoint(IPAddress.Any, 0);
                        var phrase = responder.Receive(ref from);
                        if (Encoding.ASCII.GetString(phrase) == Protocol.DiscoveryPhrase) heard = 1;
                        spoofer.Send(answer, answer.Length, from);
                        responder.Send(Encoding.ASCII.GetBytes("i'm a quillmarigold serve"), answer.Length - 1, from);
                        responder.Send(answer, answer.Length, from);
                        responder.Send(answer, answer.Length, from);
                    }
                    catch (SocketException)
                    {
                    }
                });
                answering.Start();
                CollectionAssert.AreEqual(new[] { "127.0.0.1" }, Discovery.Find(new[] { "127.0.0.1" }, 500, port));
                answering.Join();
                Assert.AreEqual(1, heard, "the phrase is the protocol's");
            }
        }

        [Test]
        public void OpeningWhereNothingListensThrows()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            var port = ((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            var e = Assert.Throws<SocketException>(() => Connection.Open("127.0.0.1", port, 1000));
            Assert.AreEqual(SocketError.ConnectionRefused, e.SocketErrorCode);
            Assert.Throws<ArgumentOutOfRangeException>(() => Connection.Open("127.0.0.1", 65535));
        }
    }
}
