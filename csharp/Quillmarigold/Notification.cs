using System;
using System.Collections.Generic;

namespace Quillmarigold
{
    /// <summary>A notification the server pushed: its <c>METHOD RESOURCE</c> line and its object line.</summary>
    public sealed class Notification
    {
        internal Notification(string method, string resource, string text, IDictionary<string, object> body,
                              int wireSize)
        {
            WireSize = wireSize;
            Method = method;
            Resource = resource;
            Text = text;
            Body = body;
        }

        // Both lines and their newlines as they came, counted against the queue's limit.
        internal readonly int WireSize;

        /// <summary>The method, the head line's text before its first space.</summary>
        public string Method { get; private set; }

        /// <summary>The resource, the head line's text after its first space (empty when it has none).</summary>
        public string Resource { get; private set; }

        /// <summary>The object line without its newline.</summary>
        public string Text { get; private set; }

        /// <summary>The object line decoded by <see cref="Json.Decode"/>; null when it does not decode.</summary>
        public IDictionary<string, object> Body { get; private set; }
    }

    /// <summary>What <see cref="Connection.NotificationReceived"/> hands its handlers.</summary>
    public sealed class NotificationEventArgs : EventArgs
    {
        internal NotificationEventArgs(Notification notification)
        {
            Notification = notification;
        }

        /// <summary>The notification that came.</summary>
        public Notification Notification { get; private set; }
    }
}
