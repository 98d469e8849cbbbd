using System.Runtime.CompilerServices;

// The tests read the decoder's per-member view, which the server's parser also gives.
[assembly: InternalsVisibleTo("Quillmarigold.Tests")]
