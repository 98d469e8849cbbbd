namespace Quillmarigold
{
    /// <summary>
    /// The protocol's constants, the same as the server library's (a test holds them to it).
    /// </summary>
    public static class Protocol
    {
        /// <summary>The version of the library this client was released with.</summary>
        public const string Version = "0.1.0";

        /// <summary>The UDP port servers answer the discovery phrase on.</summary>
        public const int DiscoveryPort = 18624;

        /// <summary>The TCP port of requests and replies; notifications come on the port above.</summary>
        public const int RequestPort = 18642;

        /// <summary>The host a connection goes to when none is given.</summary>
        public const string DefaultHost = "127.0.0.1";

        /// <summary>
        /// The longest request in bytes (<c>METHOD RESOURCE\nBODY</c> in UTF-8); the server fails a longer one.
        /// </summary>
        public const int MaxRequest = 64 * 1024;

        /// <summary>Milliseconds each of the two connections may take to be made, when no timeout is given.</summary>
        public const int ConnectTimeout = 2000;

        /// <summary>What a client sends to find servers.</summary>
        public const string DiscoveryPhrase = "looking for quillmarigold servers";

        /// <summary>What a server answers to the discovery phrase.</summary>
        public const string DiscoveryAnswer = "i'm a quillmarigold server";
    }
}
