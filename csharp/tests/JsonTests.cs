using System;
using System.Collections.Generic;
using System.Globalization;
using System.Threading;
using NUnit.Framework;

namespace Quillmarigold.Tests
{
#pragma warning disable 414  // the case tables are read by name
    [TestFixture]
    public class JsonTests
    {
        static Dictionary<string, object> Obj(params object[] keysAndValues)
        {
            var obj = new Dictionary<string, object>();
            for (var k = 0; k < keysAndValues.Length; k += 2)
                obj.Add((string)keysAndValues[k], keysAndValues[k + 1]);
            return obj;
        }

        // Objects and the text the server's encoder writes for them; each decodes back to its object.
        static object[] RoundTrips = new object[]
        {
            new object[] { Obj(), "{}" },
            new object[] { Obj("code", 200L, "etat", "ok"), "{\"code\": 200, \"etat\": \"ok\"}" },
            new object[] { Obj("a", true, "b", false, "n", -2.5, "z", null), "{\"a\": true, \"b\": false, \"n\": -2.5, \"z\": null}" },
            new object[] { Obj("obj", Obj("x", 1L), "tab", new List<object> { 1L, "y", new List<object>() }),
                           "{\"obj\": {\"x\": 1}, \"tab\": [1, \"y\", []]}" },
            new object[] { Obj("s", "q\"b\\n\nr\rt\t\u0001\u001f"), "{\"s\": \"q\\\"b\\\\n\\nr\\rt\\t\\u0001\\u001f\"}" },
            new object[] { Obj("k\"ey", "\u00e9t\u00e9 \u2603"), "{\"k\\\"ey\": \"\u00e9t\u00e9 \u2603\"}" },
            new object[] { Obj("big", 9007199254740993L, "small", 1e-7, "whole", 3.0), "{\"big\": 9007199254740993, \"small\": 1E-07, \"whole\": 3.0}" },
        };

        [TestCaseSource("RoundTrips")]
        public void EncodeWritesTheServersLayoutAndDecodeReadsItBack(Dictionary<string, object> obj, string text)
        {
            Assert.AreEqual(text, Json.Encode(obj));
            Assert.AreEqual(obj, Json.Decode(text));
        }

        [Test]
        public void NumbersAreWrittenAndReadInTheInvariantCulture()
        {
            var saved = Thread.CurrentThread.CurrentCulture;
            try
            {
                Thread.CurrentThread.CurrentCulture = new CultureInfo("fr-FR");
                Assert.AreEqual("12,75", 12.75.ToString());  // the machine's culture does take effect
                var obj = Obj("x", 12.75, "f", 0.1f, "m", 1.5m, "i", -3, "u", 7u);
                Assert.AreEqual("{\"x\": 12.75, \"f\": 0.1, \"m\": 1.5, \"i\": -3, \"u\": 7}", Json.Encode(obj));
                Assert.AreEqual(12.75, Json.Decode("{\"x\": 12.75}")["x"]);
                Assert.AreEqual(-1250.0, Json.Decode("{\"x\": -1.25e3}")["x"]);
            }
            finally
            {
                Thread.CurrentThread.CurrentCulture = saved;
            }
        }

        [Test]
        public void NumbersJsonCannotHoldAreWrittenNull()
        {
            Assert.AreEqual("{\"a\": null, \"b\": null, \"c\": null}",
                            Json.Encode(Obj("a", double.NaN, "b", double.PositiveInfinity, "c", float.NegativeInfinity)));
        }

        [Test]
        public void EncodeTakesEveryCollectionAndRefusesWhatTheDialectCannotWrite()
        {
            var hashtable = new System.Collections.Hashtable { { "k", new[] { 1, 2 } } };
            Assert.AreEqual("{\"a\": {\"k\": [1, 2]}, \"c\": \"x\"}", Json.Encode(Obj("a", hashtable, "c", 'x')));
            Assert.Throws<ArgumentException>(() => Json.Encode(Obj("t", TimeSpan.Zero)));
            Assert.Throws<ArgumentException>(() => Json.Encode(Obj("d", new System.Collections.Hashtable { { 1, 2 } })));
            var itself = new List<object>();
            itself.Add(itself);
            Assert.Throws<ArgumentException>(() => Json.Encode(Obj("loop", itself)));
            Assert.Throws<ArgumentNullException>(() => Json.Encode(null));
        }

        [TestCase("{\"x\":1,\"y\":[2,{\"z\":null}]}")]
        [TestCase("{\n\t\"x\" :\t1 ,\r\n \"y\": [ 2 , { \"z\" : null } ] \n}")]
        public void DecodeReadsCompactAndSpacedText(string text)
        {
            var obj = Json.Decode(text);
            Assert.AreEqual(1L, obj["x"]);
            var y = (IList<object>)obj["y"];
            Assert.AreEqual(2L, y[0]);
            Assert.IsNull(((IDictionary<string, object>)y[1])["z"]);
        }

        // The cases of the C++ cursor's tests (JsonArrayCursor) and of the Python client's, whole or cut
        // by the end of the text: type code and text of each element.
        [TestCase("[]", "")]
        [TestCase("[ ]", "")]
        [TestCase("[1, \"a\\\"]\", true, null, [2, [3]], {\"]\": 1}, -2.5e3]",
                  "2:1|1:a\"]|3:true|6:null|4:[2, [3]]|5:{\"]\": 1}|2:-2.5e3")]
        [TestCase("[\n\t1 ,\r\n2\n]", "2:1|2:2")]
        [TestCase("[\"Zo\\u00eb\",\"\\ud83d\"]", "1:Zo\u00eb|1:\\ud83d")]
        [TestCase("[,1,,2,]", "2:1|2:2")]
        [TestCase("[tru]", "3:tru")]
        [TestCase("[1, x, 2]", "2:1")]
        [TestCase("[1, 2", "2:1")]
        [TestCase("[1, \"x", "2:1")]
        [TestCase("[1, \"x]\"", "2:1|1:x]")]
        [TestCase("[1, [2]", "2:1|4:[2]")]
        [TestCase("[1]", "2:1")]
        public void ElementsAreReadAsTheServersArrayCursorReadsThem(string array, string expected)
        {
            var got = new List<string>();
            foreach (var element in Json.Elements(array))
                got.Add(element.Key + ":" + element.Value);
            Assert.AreEqual(expected, string.Join("|", got));
        }

        [Test]
        public void DuplicateKeysKeepTheFirst()
        {
            Assert.AreEqual(1L, Json.Decode("{\"k\": 1, \"k\": 2}")["k"]);
        }

        // What the server's parser fails (an empty text, "[1]" and "nul" it reads, as the shared cases say).
        [TestCase("{\"a\": }")]
        [TestCase("{\"a\": 1")]
        [TestCase("{\"a\" 1}")]
        [TestCase("{\"a\": \"x}")]
        [TestCase("{: 1}")]
        [TestCase("{\"a\": +1}")]
        public void DecodeRefusesWhatIsNoObject(string text)
        {
            Assert.Throws<FormatException>(() => Json.Decode(text));
        }

        [Test]
        public void DeepNestingIsAFormatErrorNotACrash()
        {
            var deep = "{\"a\": " + new string('[', 100000) + new string(']', 100000) + "}";
            Assert.Throws<FormatException>(() => Json.Decode(deep));
            var fine = "{\"a\": " + new string('[', 100) + new string(']', 100) + "}";
            Assert.AreEqual(1, Json.Decode(fine).Count);
        }
    }
}
