using System;
using System.Collections.Generic;
using System.Globalization;
using NUnit.Framework;

namespace Quillmarigold.Tests
{
    // The C# client's constants against the library's, as its client side prints them.
    [TestFixture]
    public class ProtocolTests
    {
        [Test]
        public void ConstantsAreTheLibrarys()
        {
            var library = new Dictionary<string, string>();
            using (var constants = new Program(Built.Path("QM_CLIENT_CONSTANTS"), ""))
            {
                Assert.IsTrue(constants.WaitForExit(10000));
                foreach (var line in constants.Lines)
                {
                    var blank = line.IndexOf(' ');
                    library[line.Substring(0, blank)] = line.Substring(blank + 1);
                }
            }
            var mine = new Dictionary<string, string>
            {
                { "DISCOVERY_PORT", Protocol.DiscoveryPort.ToString(CultureInfo.InvariantCulture) },
                { "REQUEST_PORT", Protocol.RequestPort.ToString(CultureInfo.InvariantCulture) },
                { "DEFAULT_HOST", Protocol.DefaultHost },
                { "MAX_REQUEST", Protocol.MaxRequest.ToString(CultureInfo.InvariantCulture) },
                { "CONNECT_TIMEOUT_MS", Protocol.ConnectTimeout.ToString(CultureInfo.InvariantCulture) },
                { "MAX_LINE", Connection.MaxLine.ToString(CultureInfo.InvariantCulture) },
                { "DISCOVERY_PHRASE", Protocol.DiscoveryPhrase },
                { "DISCOVERY_ANSWER", Protocol.DiscoveryAnswer },
                { "ENDED_BY_SERVER", Connection.ServerEnded },
                { "CLOSED_BY_CLIENT", Connection.ClosedByClient },
            };
            CollectionAssert.AreEquivalent(library, mine);
        }

        [Test]
        public void VersionIsTheProjects()
        {
            Assert.AreEqual(Built.Path("QM_VERSION"), Protocol.Version);
        }
    }
}
