using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Quillmarigold
{
    /// <summary>
    /// The server's JSON dialect: one object per message, written <c>{"key": value, "key": value}</c>.
    /// </summary>
    /// <remarks>
    /// Numbers are written and read with the invariant culture whatever the machine's culture is.
    /// In keys and strings <c>"</c> and <c>\</c> are escaped, and characters below 0x20 are written
    /// <c>\n</c>, <c>\r</c>, <c>\t</c> or <c>\u00XX</c>, so no text breaks the one-line framing.
    /// </remarks>
    public static class Json
    {
        /// <summary>Arrays and objects nested deeper than this are refused by both directions.</summary>
        public const int MaxDepth = 512;

        /// <summary>
        /// The dialect's text of an object. Values are strings, integers, floating-point numbers (NaN and
        /// the infinities as <c>null</c>, which JSON has in their place), booleans, null, dictionaries with
        /// string keys and sequences (arrays, lists) of these.
        /// </summary>
        /// <exception cref="ArgumentNullException"><paramref name="obj"/> is null.</exception>
        /// <exception cref="ArgumentException">A value the dialect has no form for, or nesting deeper than
        /// <see cref="MaxDepth"/> (a collection holding itself).</exception>
        public static string Encode(IDictionary<string, object> obj)
        {
            if (obj == null) throw new ArgumentNullException("obj");
            var text = new StringBuilder();
            WriteObject(text, obj, 0);
            return text.ToString();
        }

        /// <summary>
        /// The object one text holds. Nested objects become dictionaries, arrays lists; numbers become
        /// <see cref="long"/> when they are integers that fit, else <see cref="double"/>; of duplicate keys
        /// the first stands, as in the server's lookups.
        /// </summary>
        /// <exception cref="ArgumentNullException"><paramref name="text"/> is null.</exception>
        /// <exception cref="FormatException">The text is not one object of the dialect.</exception>
        public static IDictionary<string, object> Decode(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            var reader = new Reader(text);
            var obj = reader.Object(0);
            reader.End();
            return obj;
        }

        // --- writing ---------------------------------------------------------

        static void WriteObject(StringBuilder text, IDictionary<string, object> obj, int depth)
        {
            text.Append('{');
            var first = true;
            foreach (var member in obj)
            {
                if (!first) text.Append(", ");
                first = false;
                WriteString(text, member.Key);
                text.Append(": ");
                WriteValue(text, member.Value, depth + 1);
            }
            text.Append('}');
        }

        static void WriteString(StringBuilder text, string s)
        {
            text.Append('"');
            foreach (var c in s)
            {
                switch (c)
                {
                    case '"': text.Append("\\\""); break;
                    case '\\': text.Append("\\\\"); break;
                    case '\n': text.Append("\\n"); break;
                    case '\r': text.Append("\\r"); break;
                    case '\t': text.Append("\\t"); break;
                    default:
                        if (c < 0x20)
                            text.Append("\\u00").Append(((int)c).ToString("x2", CultureInfo.InvariantCulture));
                        else
                            text.Append(c);
                        break;
                }
            }
            text.Append('"');
        }

        static void WriteValue(StringBuilder text, object value, int depth)
        {
            if (depth > MaxDepth) throw new ArgumentException("values nested deeper than " + MaxDepth);
            if (value == null) { text.Append("null"); return; }
            var s = value as string;
            if (s != null) { WriteString(text, s); return; }
            if (value is bool) { text.Append((bool)value ? "true" : "false"); return; }
            if (value is char) { WriteString(text, value.ToString()); return; }
            if (value is double) { WriteReal(text, (double)value, ((double)value).ToString("R", CultureInfo.InvariantCulture)); return; }
            if (value is float) { WriteReal(text, (float)value, ((float)value).ToString("R", CultureInfo.InvariantCulture)); return; }
            if (value is int || value is long || value is short || value is sbyte || value is byte ||
                value is ushort || value is uint || value is ulong || value is decimal)
            {
                text.Append(((IFormattable)value).ToString(null, CultureInfo.InvariantCulture));
                return;
            }
            var generic = value as IDictionary<string, object>;
            if (generic != null) { WriteObject(text, generic, depth); return; }
            var dictionary = value as IDictionary;
            if (dictionary != null) { WriteObject(text, StringKeyed(dictionary), depth); return; }
            var sequence = value as IEnumerable;
            if (sequence != null)
            {
                text.Append('[');
                var first = true;
                foreach (var element in sequence)
                {
                    if (!first) text.Append(", ");
                    first = false;
                    WriteValue(text, element, depth + 1);
                }
                text.Append(']');
                return;
            }
            throw new ArgumentException("the dialect has no value for a " + value.GetType().FullName);
        }

        // A real number keeps a decimal point or an exponent, so that it reads back as one.
        static void WriteReal(StringBuilder text, double value, string shortest)
        {
            if (double.IsNaN(value) || double.IsInfinity(value)) { text.Append("null"); return; }
            text.Append(shortest);
            if (shortest.IndexOfAny(RealMarks) < 0) text.Append(".0");
        }

        static readonly char[] RealMarks = { '.', 'E', 'e' };

        static IDictionary<string, object> StringKeyed(IDictionary dictionary)
        {
            var copy = new Dictionary<string, object>();
            foreach (DictionaryEntry entry in dictionary)
            {
                var key = entry.Key as string;
                if (key == null) throw new ArgumentException("object keys are strings");
                copy[key] = entry.Value;
            }
            return copy;
        }

        // --- reading ---------------------------------------------------------

        // The server parser's type codes.
        internal const int StringType = 1, NumberType = 2, BooleanType = 3, ArrayType = 4, ObjectType = 5, NullType = 6;

        /// <summary>A top-level member as the server's parser stores it.</summary>
        internal struct Member
        {
            public string Key;
            public int Type;
            // A string's text with its escapes read; any other value's text as written.
            public string Text;
        }

        // The top-level members as the server's parser sees them, all of them (duplicates included).
        internal static IList<Member> Members(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            var reader = new Reader(text);
            var members = reader.RawMembers();
            reader.End();
            return members;
        }

        sealed class Reader
        {
            readonly string text;
            int at;

            public Reader(string text)
            {
                this.text = text;
            }

            FormatException Fail(string what)
            {
                var shown = text.Length > 80 ? text.Substring(0, 80) + "..." : text;
                return new FormatException(what + " at offset " + at + " of " + shown);
            }

            void Blanks()
            {
                while (at < text.Length)
                {
                    var c = text[at];
                    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
                    ++at;
                }
            }

            char Peek()
            {
                Blanks();
                return at < text.Length ? text[at] : '\0';
            }

            void Expect(char c)
            {
                if (Peek() != c || at >= text.Length) throw Fail("'" + c + "' expected");
                ++at;
            }

            public void End()
            {
                if (Peek() != '\0' || at < text.Length) throw Fail("text after the object");
            }

            public IDictionary<string, object> Object(int depth)
            {
                if (depth > MaxDepth) throw Fail("nesting deeper than " + MaxDepth);
                var obj = new Dictionary<string, object>();
                Expect('{');
                if (Peek() == '}') { ++at; return obj; }
                for (;;)
                {
                    var key = String();
                    Expect(':');
                    var value = Value(depth + 1);
                    if (!obj.ContainsKey(key)) obj.Add(key, value);
                    if (Peek() == '}') { ++at; return obj; }
                    Expect(',');
                }
            }

            public IList<Member> RawMembers()
            {
                var members = new List<Member>();
                Expect('{');
                if (Peek() == '}') { ++at; return members; }
                for (;;)
                {
                    var member = new Member();
                    member.Key = String();
                    Expect(':');
                    var c = Peek();
                    var start = at;
                    var value = Value(1);
                    member.Type = c == '"' ? StringType : c == '{' ? ObjectType : c == '[' ? ArrayType
                        : c == 't' || c == 'f' ? BooleanType : c == 'n' ? NullType : NumberType;
                    member.Text = c == '"' ? (string)value : text.Substring(start, at - start);
                    members.Add(member);
                    if (Peek() == '}') { ++at; return members; }
                    Expect(',');
                }
            }

            List<object> Array(int depth)
            {
                if (depth > MaxDepth) throw Fail("nesting deeper than " + MaxDepth);
                var list = new List<object>();
                Expect('[');
                if (Peek() == ']') { ++at; return list; }
                for (;;)
                {
                    list.Add(Value(depth + 1));
                    if (Peek() == ']') { ++at; return list; }
                    Expect(',');
                }
            }

            object Value(int depth)
            {
                var c = Peek();
                if (c == '"') return String();
                if (c == '{') return Object(depth);
                if (c == '[') return Array(depth);
                if (Word("true")) return true;
                if (Word("false")) return false;
                if (Word("null")) return null;
                if (c == '-' || (c >= '0' && c <= '9')) return Number();
                throw Fail("no value");
            }

            bool Word(string word)
            {
                if (string.CompareOrdinal(text, at, word, 0, word.Length) != 0) return false;
                at += word.Length;
                return true;
            }

            object Number()
            {
                var start = at;
                while (at < text.Length && "+-0123456789.eE".IndexOf(text[at]) >= 0)
                    ++at;
                var number = text.Substring(start, at - start);
                long integer;
                if (number.IndexOfAny(RealMarks) < 0 &&
                    long.TryParse(number, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out integer))
                    return integer;
                double real;
                if (double.TryParse(number, NumberStyles.Float, CultureInfo.InvariantCulture, out real))
                    return real;
                at = start;
                throw Fail("no value");
            }

            string String()
            {
                Expect('"');
                var out_ = new StringBuilder();
                for (;;)
                {
                    if (at >= text.Length) throw Fail("unterminated string");
                    var c = text[at++];
                    if (c == '"') return out_.ToString();
                    if (c != '\\' || at >= text.Length)
                    {
                        out_.Append(c);
                        continue;
                    }
                    var next = text[at];
                    var byte_ = Unescaped(next);
                    if (byte_ != '\0')
                    {
                        out_.Append(byte_);
                        ++at;
                        continue;
                    }
                    var code = next == 'u' ? Hex4(at + 1) : -1;
                    if (code >= 0xD800 && code <= 0xDBFF && at + 10 < text.Length && text[at + 5] == '\\' &&
                        text[at + 6] == 'u')
                    {
                        var low = Hex4(at + 7);
                        if (low >= 0xDC00 && low <= 0xDFFF)
                        {
                            out_.Append((char)code).Append((char)low);
                            at += 11;
                            continue;
                        }
                    }
                    if (code > 0 && (code < 0xD800 || code > 0xDFFF))
                    {
                        out_.Append((char)code);
                        at += 5;
                    }
                    else
                    {
                        // Kept as written, backslash included: unknown escapes, \u0000, lone surrogates
                        // and bad hex digits.
                        out_.Append('\\');
                    }
                }
            }

            // The value of the four hex digits at text[from], or -1.
            int Hex4(int from)
            {
                if (from + 4 > text.Length) return -1;
                var value = 0;
                for (var k = from; k < from + 4; ++k)
                {
                    var c = text[k];
                    int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                    if (digit < 0) return -1;
                    value = value * 16 + digit;
                }
                return value;
            }

            static char Unescaped(char c)
            {
                switch (c)
                {
                    case '"': return '"';
                    case '\\': return '\\';
                    case '/': return '/';
                    case 'n': return '\n';
                    case 'r': return '\r';
                    case 't': return '\t';
                    case 'b': return '\b';
                    case 'f': return '\f';
                    default: return '\0';
                }
            }

        }
    }
}
