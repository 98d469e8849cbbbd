using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Threading;
using NUnit.Framework;

namespace Quillmarigold.Tests
{
    // What CTest hands the tests: paths of the built programs, in the environment.
    static class Built
    {
        public static string Path(string variable)
        {
            var path = Environment.GetEnvironmentVariable(variable);
            if (string.IsNullOrEmpty(path)) Assert.Ignore(variable + " is not set: run the tests from CTest");
            return path;
        }

        // Waits for condition, polling, at most timeoutMs.
        public static bool Within(int timeoutMs, Func<bool> condition)
        {
            var clock = Stopwatch.StartNew();
            while (!condition())
            {
                if (clock.ElapsedMilliseconds > timeoutMs) return false;
                Thread.Sleep(10);
            }
            return true;
        }
    }

    // A program the tests start, and stop by its pid.
    sealed class Program : IDisposable
    {
        readonly Process process;
        readonly List<string> lines = new List<string>();
        readonly List<string> errors = new List<string>();
        readonly string directory;

        public Program(string path, string arguments, bool inScratchDirectory = false)
        {
            if (inScratchDirectory)
            {
                directory = System.IO.Path.Combine(System.IO.Path.GetTempPath(), "qm_csharp_" + Guid.NewGuid().ToString("N"));
                Directory.CreateDirectory(directory);
            }
            var start = new ProcessStartInfo(path, arguments)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
                WorkingDirectory = directory ?? Environment.CurrentDirectory,
            };
            process = Process.Start(start);
            process.OutputDataReceived += (sender, e) =>
            {
                if (e.Data == null) return;
                lock (lines) lines.Add(e.Data);
            };
            process.ErrorDataReceived += (sender, e) =>
            {
                if (e.Data == null) return;
                lock (errors) errors.Add(e.Data);
            };
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
        }

        // Standard error, kept for failure messages.
        public IList<string> Errors
        {
            get { lock (errors) return new List<string>(errors); }
        }

        public bool HasExited
        {
            get { return process.HasExited; }
        }

        public int ExitCode
        {
            get { return process.ExitCode; }
        }

        public IList<string> Lines
        {
            get { lock (lines) return new List<string>(lines); }
        }

        public bool WaitForLine(string line, int timeoutMs)
        {
            return Built.Within(timeoutMs, () => Lines.Contains(line) || process.HasExited) && Lines.Contains(line);
        }

        public bool WaitForExit(int timeoutMs)
        {
            if (!process.WaitForExit(timeoutMs)) return false;
            process.WaitForExit();  // the output read to its end
            return true;
        }

        public void Kill()
        {
            try
            {
                if (!process.HasExited) process.Kill();
            }
            catch (InvalidOperationException)
            {
                // Ended in between.
            }
            process.WaitForExit(10000);
        }

        public void Dispose()
        {
            Kill();
            process.Dispose();
            if (directory != null) Directory.Delete(directory, true);
        }
    }
}
