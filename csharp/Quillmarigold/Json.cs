using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.Text;
using System.Text.RegularExpressions;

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
        /// The object one text holds, read as the server's parser reads it (compact or spaced text, null,
        /// the dialect's own leniencies). Nested objects become dictionaries, arrays lists, null null;
        /// numbers become <see cref="long"/> when they are integers that fit, else <see cref="double"/> (of
        /// the text's leading number, as the server reads 12abc as 12); of duplicate keys the first
        /// stands, as in the server's lookups.
        /// </summary>
        /// <exception cref="ArgumentNullException"><paramref name="text"/> is null.</exception>
        /// <exception cref="FormatException">The server would fail the text, or its values nest deeper
        /// than <see cref="MaxDepth"/>.</exception>
        public static IDictionary<string, object> Decode(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            return ObjectOf(text, 0);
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
        //
        // Texts are read as the server's parser reads them, text for text on the shared table of cases:
        // values known by their first character, the top level one object (text before its first key
        // passed over, text after its closing brace not read), nested values kept as text until converted.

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

        // A value read at some offset: its type, its text (a string's with escapes read) and where the
        // reading goes on.
        struct Read
        {
            public int Type;
            public string Text;
            public int Next;
        }

        // The top-level members as the server's parser sees them, all of them (duplicates included).
        internal static IList<Member> Members(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            // The server's texts end at their first zero byte.
            var zero = text.IndexOf('\0');
            if (zero >= 0) text = text.Substring(0, zero);
            var members = new List<Member>();
            var n = text.Length;
            var at = 0;
            string key = null;
            for (;;)
            {
                while (at < n && text[at] != '"' && text[at] != ':' && text[at] != '}')
                    ++at;
                if (at >= n || text[at] == '}') break;
                if (text[at] == '"')
                {
                    var end = StringEnd(text, at + 1);
                    if (end < 0) throw Fail("unterminated string", text, at);
                    key = text.Substring(at + 1, end - at - 1);
                    at = end + 1;
                    continue;
                }
                if (key == null) throw Fail("colon with no key", text, at);
                ++at;
                while (at < n && IsBlank(text[at]))
                    ++at;
                Read read;
                if (!ReadValue(text, at, out read)) throw Fail("no value", text, at);
                members.Add(new Member { Key = Unescape(key), Type = read.Type, Text = read.Text });
                at = read.Next;
                key = null;
            }
            if (key != null) throw Fail("key with no value", text, at);
            return members;
        }

        // The elements of an array's text, as the server's array cursor reads them: blanks and commas
        // between them passed over; the walk ends at the closing bracket, at an element cut by the end of
        // the text, or where no value starts; a word is cut at the bracket.
        internal static IList<KeyValuePair<int, string>> Elements(string array)
        {
            var elements = new List<KeyValuePair<int, string>>();
            var n = array.Length;
            // Closed when a character after it changes nothing.
            var closed = n > 0 && array[n - 1] == ']' && NestedEnd(array + " ", 0) == n;
            var end = closed ? n - 1 : n;
            var at = 1;
            for (;;)
            {
                while (at < end && (IsBlank(array[at]) || array[at] == ','))
                    ++at;
                Read read;
                if (at >= end || !ReadValue(array, at, out read)) return elements;
                var value = read.Text;
                if (read.Next > end)
                {
                    value = value.Substring(0, value.Length - (read.Next - end));
                    read.Next = end;
                }
                elements.Add(new KeyValuePair<int, string>(read.Type, value));
                at = read.Next;
            }
        }

        static FormatException Fail(string what, string text, int at)
        {
            var shown = text.Length > 80 ? text.Substring(0, 80) + "..." : text;
            return new FormatException(what + " at offset " + at + " of " + shown);
        }

        static bool IsBlank(char c)
        {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n';
        }

        // Index of the quote ending the string whose first character is at text[at], the first one not
        // escaped; -1 when the text ends first.
        static int StringEnd(string text, int at)
        {
            var n = text.Length;
            while (at < n)
            {
                var c = text[at];
                if (c == '"') return at;
                at += c == '\\' && at + 1 < n && (text[at + 1] == '"' || text[at + 1] == '\\') ? 2 : 1;
            }
            return -1;
        }

        // Index after the bracket closing the array or object at text[at] (its own kind counted,
        // strings passed over), or the text's length.
        static int NestedEnd(string text, int at)
        {
            var opening = text[at];
            var closing = opening == '[' ? ']' : '}';
            var depth = 0;
            var n = text.Length;
            for (var k = at; k < n; ++k)
            {
                var c = text[k];
                if (c == '"')
                {
                    var end = StringEnd(text, k + 1);
                    if (end < 0) return n;
                    k = end;
                }
                else if (c == opening)
                {
                    ++depth;
                }
                else if (c == closing && --depth == 0)
                {
                    return k + 1;
                }
            }
            return n;
        }

        static bool ReadValue(string text, int at, out Read read)
        {
            read = new Read();
            var n = text.Length;
            if (at >= n) return false;
            var c = text[at];
            if (c == '"')
            {
                var end = StringEnd(text, at + 1);
                if (end < 0) return false;
                read.Type = StringType;
                read.Text = Unescape(text.Substring(at + 1, end - at - 1));
                read.Next = end + 1;
                return true;
            }
            if (c == '-' || (c >= '0' && c <= '9'))
            {
                var k = at + 1;
                while (k < n && !IsBlank(text[k]) && text[k] != ',' && text[k] != '}' && text[k] != ']')
                    ++k;
                // A number running into the end of the text fails, as on the server.
                if (k >= n) return false;
                read.Type = NumberType;
                read.Text = text.Substring(at, k - at);
                read.Next = k;
                return true;
            }
            if (c == 't' || c == 'f' || c == 'n')
            {
                var length = Math.Min(c == 'f' ? 5 : 4, n - at);
                read.Type = c == 'n' ? NullType : BooleanType;
                read.Text = text.Substring(at, length);
                read.Next = at + length;
                return true;
            }
            if (c == '[' || c == '{')
            {
                var end = NestedEnd(text, at);
                read.Type = c == '[' ? ArrayType : ObjectType;
                read.Text = text.Substring(at, end - at);
                read.Next = end;
                return true;
            }
            return false;
        }

        // A key's or string's text with its escapes read; raw is its stored text.
        static string Unescape(string raw)
        {
            if (raw.IndexOf('\\') < 0) return raw;
            var out_ = new StringBuilder(raw.Length);
            for (var at = 0; at < raw.Length;)
            {
                var c = raw[at];
                if (c != '\\' || at + 1 >= raw.Length)
                {
                    out_.Append(c);
                    ++at;
                    continue;
                }
                var next = raw[at + 1];
                var byte_ = Unescaped(next);
                if (byte_ != '\0')
                {
                    out_.Append(byte_);
                    at += 2;
                    continue;
                }
                var code = next == 'u' ? Hex4(raw, at + 2) : -1;
                if (code >= 0xD800 && code <= 0xDBFF && at + 12 <= raw.Length && raw[at + 6] == '\\' &&
                    raw[at + 7] == 'u')
                {
                    var low = Hex4(raw, at + 8);
                    if (low >= 0xDC00 && low <= 0xDFFF)
                    {
                        out_.Append((char)code).Append((char)low);
                        at += 12;
                        continue;
                    }
                }
                if (code > 0 && (code < 0xD800 || code > 0xDFFF))
                {
                    out_.Append((char)code);
                    at += 6;
                }
                else
                {
                    // Kept as written, backslash included: unknown escapes, \u0000, lone surrogates and
                    // bad hex digits.
                    out_.Append('\\');
                    ++at;
                }
            }
            return out_.ToString();
        }

        // The value of the four hex digits at text[from], or -1.
        static int Hex4(string text, int from)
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

        static IDictionary<string, object> ObjectOf(string text, int depth)
        {
            if (depth > MaxDepth) throw new FormatException("nesting deeper than " + MaxDepth);
            var obj = new Dictionary<string, object>();
            foreach (var member in Members(text))
            {
                if (!obj.ContainsKey(member.Key)) obj.Add(member.Key, Converted(member.Type, member.Text, depth));
            }
            return obj;
        }

        static object Converted(int type, string text, int depth)
        {
            switch (type)
            {
                case StringType: return text;
                case NumberType: return NumberOf(text);
                case BooleanType: return text[0] == 't';
                case NullType: return null;
                case ArrayType:
                    if (depth + 1 > MaxDepth) throw new FormatException("nesting deeper than " + MaxDepth);
                    var list = new List<object>();
                    foreach (var element in Elements(text))
                        list.Add(Converted(element.Key, element.Value, depth + 1));
                    return list;
                default: return ObjectOf(text, depth + 1);
            }
        }

        static readonly Regex Integer = new Regex(@"^-?[0-9]+$", RegexOptions.CultureInvariant);
        static readonly Regex Decimal = new Regex(@"^-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?",
            RegexOptions.CultureInvariant);

        // An integer that fits as a long; else the double of the text's leading number, as the server's
        // get_number reads 12abc as 12 (0 when none leads).
        static object NumberOf(string text)
        {
            long integer;
            if (Integer.IsMatch(text) &&
                long.TryParse(text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out integer))
                return integer;
            var leading = Decimal.Match(text);
            double real;
            return leading.Success &&
                double.TryParse(leading.Value, NumberStyles.Float, CultureInfo.InvariantCulture, out real) ? real : 0.0;
        }
    }
}
