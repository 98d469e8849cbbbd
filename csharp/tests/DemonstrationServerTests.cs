using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Quillmarigold.Tests
{
    // The built demonstration server on its fixed ports: one run for the fixture. Its first client is
    // notified 10 s after the start. The tests run in name order; the last (T6) ends the server.
    [TestFixture]
    public class DemonstrationServerTests
    {
        static readonly Dictionary<string, object> Reply = new Dictionary<string, object> { { "code", 200L }, { "etat", "ok" } };

        Program server;
        Connection first, second;

        [TestFixtureSetUp]
        public void StartServer()
        {
            server = new Program(Built.Path("QM_DEMO_SERVER"), "", true);
            if (!Built.Within(8000, () => server.HasExited || Discovery.Find(new[] { "127.0.0.1" }, 200).Count > 0) ||
                server.HasExited)
            {
                server.Dispose();
                Assert.Fail("the server did not start: is another one holding its ports?");
            }
            first = Connection.Open();  // client 0, the one the server notifies
            second = Connection.Open();
        }

        [TestFixtureTearDown]
        public void StopServer()
        {
            if (server != null) server.Dispose();
            if (first != null) first.Dispose();
            if (second != null) second.Dispose();
        }

        [Test]
        public void T1_DiscoveryByHostListsTheServerOnce()
        {
            CollectionAssert.AreEqual(new[] { "127.0.0.1" }, Discovery.Find(new[] { "127.0.0.1", "localhost", "127.0.0.1" }, 300));
            CollectionAssert.IsEmpty(Discovery.Find(new[] { "127.0.0.1" }, 200, Protocol.DiscoveryPort + 1));
        }

        [Test]
        public void T2_RequestGetsItsReplyBlockingAndAsync()
        {
            var body = new Dictionary<string, object> { { "key", "abc" } };
            CollectionAssert.AreEqual(Reply, first.Request("POST", "aze/rty", body));
            CollectionAssert.AreEqual(Reply, first.RequestAsync("POST", "aze/rty", body).Result);
            Assert.AreEqual("127.0.0.1", first.LocalAddress);
            var tooLong = new Dictionary<string, object> { { "key", new string('x', Protocol.MaxRequest) } };
            Assert.Throws<ArgumentException>(() => first.Request("POST", "aze/rty", tooLong));
            Assert.IsTrue(first.IsOpen);
        }

        [Test]
        public void T3_FailedRequestTimesOutAndTheNextIsAnswered()
        {
            var clock = Stopwatch.StartNew();
            Assert.Throws<TimeoutException>(() => second.Request("GET", "aze/rty", null, 300));  // filed for POST only
            Assert.GreaterOrEqual(clock.ElapsedMilliseconds, 300);
            CollectionAssert.AreEqual(Reply, second.Request("POST", "aze/rty", new Dictionary<string, object> { { "key", "b" } }));
            Assert.AreEqual(0, second.DroppedReplies);
        }

        [Test]
        public void T4_CloseFromAnotherThreadWakesAWaitingRequest()
        {
            var c = Connection.Open();
            var waiting = c.RequestAsync("GET", "aze/rty", null, 20000);
            var blocked = Task.Run(() => c.Request("GET", "aze/rty", null, 20000));
            Thread.Sleep(100);
            var clock = Stopwatch.StartNew();
            new Thread(c.Close).Start();
            var e = Assert.Throws<AggregateException>(() => Task.WaitAll(new Task[] { waiting, blocked }, 5000));
            Assert.Less(clock.ElapsedMilliseconds, 5000);
            foreach (var inner in e.InnerExceptions)
                Assert.IsInstanceOf<ConnectionClosedException>(inner);
            Assert.IsTrue(Built.Within(5000, () => !c.IsOpen));
            c.Close();  // again, and from here
            Assert.AreEqual("closed by the client", c.EndReason);
            Assert.Throws<ObjectDisposedException>(() => c.Request("POST", "aze/rty", null));
            Notification n;
            Assert.IsFalse(c.TryGetNotification(out n));
        }

        [Test]
        public void T5_NotificationIsPolledFromTheQueue()
        {
            Notification n = null;
            // As a game's frame loop polls: never blocking, bounded.
            Assert.IsTrue(Built.Within(16000, () => first.TryGetNotification(out n)));
            Assert.AreEqual("POST", n.Method);
            Assert.AreEqual("test", n.Resource);
            Assert.AreEqual("{\"etat\": \"ok\", \"value\": 42}", n.Text);
            CollectionAssert.AreEqual(new Dictionary<string, object> { { "etat", "ok" }, { "value", 42L } }, n.Body);
            Assert.IsFalse(second.TryGetNotification(out n, 100));
        }

        [Test]
        public void T6_ServerEndingWakesWaitersAndEndsTheConnection()
        {
            var ended = new ManualResetEventSlim();
            var endings = 0;
            second.Ended += (sender, e) =>
            {
                Interlocked.Increment(ref endings);
                ended.Set();
            };
            var waiting = second.RequestAsync("GET", "aze/rty", null, 20000);
            server.Kill();
            var e2 = Assert.Throws<AggregateException>(() => waiting.Wait(10000));
            Assert.IsInstanceOf<ConnectionClosedException>(e2.InnerException);
            Assert.IsTrue(ended.Wait(10000));
            Assert.IsFalse(second.IsOpen);
            Assert.AreEqual("the server ended the connection", second.EndReason);
            Assert.Throws<ConnectionClosedException>(() => second.Request("POST", "aze/rty", null));
            Notification n;
            Assert.IsFalse(second.TryGetNotification(out n, 1000));
            second.Close();
            Assert.AreEqual(1, endings);
        }
    }
}
