using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using NUnit.Framework;

namespace Quillmarigold.Tests
{
    // The table of texts and what the server's parser reads of them, shared with the C++ and Python
    // suites (tests/json_cases.txt; its head comment gives the format).
    [TestFixture]
    public class JsonCasesTests
    {
        sealed class Case
        {
            public int Line;
            public byte[] Text;
            public bool Pending = true;
            public List<byte[][]> Members;  // key, type, value; null: rejected
        }

        static bool IsHex(byte c)
        {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }

        static byte[] Unpercent(byte[] field, int line)
        {
            var out_ = new MemoryStream();
            for (var k = 0; k < field.Length; ++k)
            {
                if (field[k] != '%')
                {
                    out_.WriteByte(field[k]);
                    continue;
                }
                if (k + 2 >= field.Length || !IsHex(field[k + 1]) || !IsHex(field[k + 2]))
                    throw new FormatException("bad %HH on line " + line + " of the cases");
                out_.WriteByte(Convert.ToByte(Encoding.ASCII.GetString(field, k + 1, 2), 16));
                k += 2;
            }
            return out_.ToArray();
        }

        // The pieces of bytes between separators.
        static List<byte[]> Split(byte[] bytes, int start, int end, byte separator)
        {
            var pieces = new List<byte[]>();
            for (var from = start; ; )
            {
                var at = Array.IndexOf(bytes, separator, from, end - from);
                var stop = at < 0 ? end : at;
                var piece = new byte[stop - from];
                Array.Copy(bytes, from, piece, 0, piece.Length);
                pieces.Add(piece);
                if (at < 0) return pieces;
                from = at + 1;
            }
        }

        static List<Case> ReadCases()
        {
            var path = Path.Combine(Built.Path("QM_SOURCE_DIR"), "tests", "json_cases.txt");
            var cases = new List<Case>();
            var due = 0;
            var number = 0;
            var fieldCounts = new Dictionary<string, int> { { "text", 2 }, { "reject", 1 }, { "accept", 2 }, { "member", 4 }, { "lookup", 3 } };
            var file = File.ReadAllBytes(path);
            foreach (var raw in Split(file, 0, file.Length, (byte)'\n'))
            {
                ++number;
                if (raw.Length == 0 || raw[0] == '#') continue;
                var fields = Split(raw, 0, raw.Length, (byte)'\t').Select(f => Encoding.ASCII.GetString(f)).ToArray();
                var rawFields = Split(raw, 0, raw.Length, (byte)'\t');
                int want;
                if (!fieldCounts.TryGetValue(fields[0], out want) || want != fields.Length ||
                    (fields[0] != "text" && cases.Count == 0))
                    throw new FormatException("bad record on line " + number + " of the cases");
                var last = cases.Count > 0 ? cases[cases.Count - 1] : null;
                switch (fields[0])
                {
                    case "text":
                        if (due != 0 || (last != null && last.Pending)) throw new FormatException("case ends early on line " + number);
                        cases.Add(new Case { Line = number, Text = Unpercent(rawFields[1], number) });
                        break;
                    case "reject":
                    case "accept":
                        if (!last.Pending) throw new FormatException("second result on line " + number);
                        last.Pending = false;
                        last.Members = fields[0] == "reject" ? null : new List<byte[][]>();
                        due = fields[0] == "accept" ? int.Parse(fields[1]) : 0;
                        break;
                    case "member":
                        if (due == 0) throw new FormatException("member not announced on line " + number);
                        --due;
                        last.Members.Add(rawFields.Skip(1).Select(f => Unpercent(f, number)).ToArray());
                        break;
                    default:
                        if (due != 0 || last.Members == null) throw new FormatException("lookup early on line " + number);
                        break;  // the C# decoder has no lookup by prefix
                }
            }
            if (due != 0 || (cases.Count > 0 && cases[cases.Count - 1].Pending)) throw new FormatException("last case unfinished");
            return cases;
        }

        static readonly UTF8Encoding Strict = new UTF8Encoding(false, true);

        // A text that is not UTF-8 reaches the C# client as the connection decodes its lines, with
        // U+FFFD in place of the bytes that are not; the table's bytes are compared through the same.
        static string Bytes(byte[] text, bool lossy)
        {
            return lossy ? Encoding.UTF8.GetString(text) : Strict.GetString(text);
        }

        [Test]
        public void DecoderReadsEveryCaseAsTheServerDoes()
        {
            var cases = ReadCases();
            Assert.IsNotEmpty(cases);
            var failures = new List<string>();
            foreach (var c in cases)
            {
                bool lossy = false;
                try
                {
                    Strict.GetString(c.Text);
                }
                catch (ArgumentException)
                {
                    lossy = true;
                }
                var text = Bytes(c.Text, lossy);
                var where = "line " + c.Line + " (" + text + "): ";
                if (c.Members == null)
                {
                    try
                    {
                        Json.Members(text);
                        failures.Add(where + "accepted, the server rejects it");
                    }
                    catch (FormatException)
                    {
                    }
                    try
                    {
                        Json.Decode(text);
                        failures.Add(where + "decoded, the server rejects it");
                    }
                    catch (FormatException)
                    {
                    }
                    continue;
                }
                IList<Json.Member> got;
                IDictionary<string, object> obj;
                try
                {
                    got = Json.Members(text);
                    obj = Json.Decode(text);
                }
                catch (FormatException e)
                {
                    failures.Add(where + "rejected (" + e.Message + "), the server accepts it");
                    continue;
                }
                var expected = c.Members.Select(m => new[] { Bytes(m[0], lossy), Encoding.ASCII.GetString(m[1]), Bytes(m[2], lossy) }).ToList();
                var mine = got.Select(m => new[] { m.Key, m.Type.ToString(), m.Text }).ToList();
                if (mine.Count != expected.Count || mine.Zip(expected, (a, b) => a.SequenceEqual(b)).Any(same => !same))
                {
                    failures.Add(where + "members " + Show(mine) + ", the server's " + Show(expected));
                    continue;
                }
                // The dictionary keeps the first member of each key.
                var firsts = new Dictionary<string, string[]>();
                foreach (var m in expected)
                {
                    if (!firsts.ContainsKey(m[0])) firsts.Add(m[0], m);
                }
                if (obj.Count != firsts.Count || obj.Keys.Any(k => !firsts.ContainsKey(k)))
                {
                    failures.Add(where + "keys " + string.Join(",", obj.Keys) + ", the server's " + string.Join(",", firsts.Keys));
                    continue;
                }
                foreach (var entry in obj)
                {
                    var s = entry.Value as string;
                    if (firsts[entry.Key][1] == "1" && s != firsts[entry.Key][2])
                        failures.Add(where + "entry " + entry.Key + " is " + entry.Value + ", the server's " + firsts[entry.Key][2]);
                }
            }
            Assert.IsEmpty(failures, string.Join("\n", failures));
        }

        static string Show(IEnumerable<string[]> members)
        {
            return "[" + string.Join("; ", members.Select(m => string.Join(" ", m))) + "]";
        }
    }
}
