using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Linq;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Quillmarigold.Tests
{
    // Ten seconds of moves between three players, one on each client (C#, Python, C++), through a
    // server that sends every move to every player: each must hear every move of every player, in order.
    [TestFixture]
    public class ThreeClientsTests
    {
        const int Port = 29831;  // discovery; requests on Port + 18
        const int Seconds = 10;
        const int MaxMoves = 5000;

        // The C# player, written as a game's frame loop: a move every frame of 10 ms while the last one
        // has been answered, notifications polled, nothing blocking. Gives "sent S heard H" or a failure.
        static string PlayCSharp()
        {
            Thread.CurrentThread.CurrentCulture = new CultureInfo("fr-FR");  // numbers must not follow it
            using (var c = Connection.Open("127.0.0.1", Port + 18))
            {
                if ((long)c.Request("POST", "exchange/join", new Dictionary<string, object>())["code"] != 200) return "cannot join";
                var players = 0L;
                var next = new Dictionary<long, long>();
                var counts = new Dictionary<long, long>();
                var heard = 0;
                var inOrder = true;
                Func<Notification, bool> take = n =>
                {
                    var b = n.Body;
                    if (n.Resource == "start") players = (long)b["players"];
                    if (n.Resource == "move")
                    {
                        var from = (long)b["from"];
                        long expected;
                        if (!next.TryGetValue(from, out expected)) expected = 1;
                        var seq = (long)b["seq"];
                        inOrder &= seq == expected && (double)b["x"] == seq + 0.25;
                        next[from] = seq + 1;
                        ++heard;
                    }
                    if (n.Resource == "done") counts[(long)b["from"]] = (long)b["moves"];
                    return true;
                };
                Notification got;
                var giveUp = Stopwatch.StartNew();
                while (players == 0 && giveUp.ElapsedMilliseconds < 20000)
                {
                    if (c.TryGetNotification(out got, 100)) take(got);
                }
                var sent = 0;
                Task<IDictionary<string, object>> move = null;
                var playing = Stopwatch.StartNew();
                while (playing.ElapsedMilliseconds < Seconds * 1000 && sent < MaxMoves)
                {
                    if (move == null || move.IsCompleted)
                    {
                        if (move != null && (move.IsFaulted || (long)move.Result["code"] != 200)) return "a move failed";
                        ++sent;
                        move = c.RequestAsync("POST", "exchange/move",
                                              new Dictionary<string, object> { { "seq", sent }, { "x", sent + 0.25 } }, 3000);
                    }
                    while (c.TryGetNotification(out got)) take(got);
                    Thread.Sleep(10);
                }
                if (move != null) move.Wait(3000);
                c.Request("POST", "exchange/done", new Dictionary<string, object> { { "moves", sent } }, 3000);
                var last = Stopwatch.StartNew();
                while ((players == 0 || counts.Count < players) && last.ElapsedMilliseconds < 20000)
                {
                    if (c.TryGetNotification(out got, 100)) take(got);
                }
                var whole = inOrder && players > 0 && counts.Count == players && next.Count == players;
                foreach (var count in counts)
                {
                    long expected;
                    whole &= next.TryGetValue(count.Key, out expected) && expected - 1 == count.Value;
                }
                var line = "sent " + sent + " heard " + heard;
                return whole ? line : line + ": missing moves";
            }
        }

        static int[] SentAndHeard(string result)
        {
            var m = Regex.Match(result ?? "", @"^sent (\d+) heard (\d+)");
            Assert.IsTrue(m.Success, "not a player's result: " + result);
            return new[] { int.Parse(m.Groups[1].Value, CultureInfo.InvariantCulture), int.Parse(m.Groups[2].Value, CultureInfo.InvariantCulture) };
        }

        [Test]
        public void EveryMoveReachesEveryClient()
        {
            var python = Environment.GetEnvironmentVariable("QM_PYTHON");
            if (string.IsNullOrEmpty(python)) Assert.Ignore("no Python interpreter was found");
            var args = Port.ToString(CultureInfo.InvariantCulture) + " " + Seconds.ToString(CultureInfo.InvariantCulture);
            using (var server = new Program(Built.Path("QM_EXCHANGE_SERVER"), Port + " 3"))
            {
                Assert.IsTrue(server.WaitForLine("ready", 10000), "the exchange server did not start");
                using (var cpp = new Program(Built.Path("QM_EXCHANGE_CLIENT"), args))
                using (var py = new Program(python, "\"" + Built.Path("QM_EXCHANGE_CLIENT_PY") + "\" " + args))
                {
                    var mine = PlayCSharp();
                    Assert.IsTrue(cpp.WaitForExit(30000), "the C++ player did not finish");
                    Assert.IsTrue(py.WaitForExit(30000), "the Python player did not finish");
                    var results = new Dictionary<string, string>
                    {
                        { "C#", mine },
                        { "C++", string.Join(" / ", cpp.Lines.Concat(cpp.Errors)) },
                        { "Python", string.Join(" / ", py.Lines.Concat(py.Errors)) },
                    };
                    Console.WriteLine(string.Join("; ", results));
                    Assert.AreEqual(0, cpp.ExitCode, "C++: " + results["C++"]);
                    Assert.AreEqual(0, py.ExitCode, "Python: " + results["Python"]);
                    var totalSent = 0;
                    var heard = new List<int>();
                    foreach (var r in results)
                    {
                        var counts = SentAndHeard(r.Value);
                        Assert.Greater(counts[0], 100, r.Key + " sent too few moves: " + r.Value);
                        totalSent += counts[0];
                        heard.Add(counts[1]);
                    }
                    foreach (var h in heard)
                        Assert.AreEqual(totalSent, h, "every player hears every move");
                }
            }
        }
    }
}
