using System;
using System.IO;
using System.Runtime.Serialization;

namespace Quillmarigold
{
    /// <summary>
    /// The connection ended before the call could finish: the server ended it, a limit ended it (see
    /// <see cref="Connection.EndReason"/>), or it was closed while the call waited.
    /// </summary>
    [Serializable]
    public class ConnectionClosedException : IOException
    {
        /// <summary>A connection-closed error with a default message.</summary>
        public ConnectionClosedException() : base("the connection is closed")
        {
        }

        /// <summary>A connection-closed error with the given message.</summary>
        public ConnectionClosedException(string message) : base(message)
        {
        }

        /// <summary>A connection-closed error with the given message and the error that caused it.</summary>
        public ConnectionClosedException(string message, Exception innerException) : base(message, innerException)
        {
        }

        /// <summary>Restores a serialized error.</summary>
        protected ConnectionClosedException(SerializationInfo info, StreamingContext context) : base(info, context)
        {
        }
    }
}
