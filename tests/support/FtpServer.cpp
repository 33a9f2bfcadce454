/*
 * Runs the Python FTP launcher as a child process, given the home folder, credentials, log path,
 * rights and an optional handler file, then reads the port it chose from the first line of its
 * standard output. Stop kills and reaps the child and closes the pipe, and Restart is Stop
 * followed by Start, reusing home_ and work_, so files and the log carry over. The ftpfault
 * strings are Python sources, each defining a Handler class on ByteNameHandler, passed as the
 * handler argument.
 */
#include "support/FtpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {
// pyftpdlib is a Debian package of the system's Python, not of any other interpreter on PATH.
const char* const kPython = "/usr/bin/python3";
// String-literal concatenation joins QV_SOURCE_DIR and the launcher's relative path at compile
// time.
const char* const kLauncher = QV_SOURCE_DIR "/tests/support/FtpServer.py";
}  // namespace

namespace ftpperm {
// Strings passed as --perm; each letter grants the rights listed in the header.
const std::string All = "elradfmwMT";
const std::string WriteOnly = "elw";
const std::string WriteAndDelete = "elwd";
const std::string WriteAndRename = "elrwf";
}  // namespace ftpperm

FtpServer::FtpServer(const std::string& handler, std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    // A first start always has full rights; Restart is the way to narrow them.
    Start(handler, ftpperm::All);
}

void FtpServer::Restart(const std::string& handler, const std::string& perm) {
    // Stop comes first so the old child is reaped and its pipe closed before Start overwrites pid_
    // and output_.
    Stop();
    Start(handler, perm);
}

void FtpServer::Start(const std::string& handler, const std::string& perm) {
    std::vector<std::string> args = {kPython,      kLauncher, "--home", home_.Path(),      "--user", user_,
                                     "--password", password_, "--log",  work_ / "ftp.log", "--perm", perm};
    // An empty handler runs the stock server; otherwise the source is rewritten each start, so a
    // Restart replaces the earlier handler file.
    if (!handler.empty()) {
        WriteFile(work_ / "handler.py", handler);
        args.insert(args.end(), {"--handler", work_ / "handler.py"});
    }
    std::vector<char*> argv;
    // argv points into the strings held by args, which therefore must live until execv; data()
    // gives the writable char* that execv takes.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before fork so the child only has to call open, dup2 and execv.
    std::string errors = work_ / "stderr.txt";

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the launcher; the dup2 copy on fd 1 drops the flag, so
    // only its standard output stays tied to the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
        dup2(fds[1], 1);
        // The child's stderr goes to a file that the parent reads back if start-up fails.
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        execv(argv[0], argv.data());
        // _exit skips the parent's atexit handlers and stdio buffers copied by fork; 127 marks a
        // failed exec.
        _exit(127);
    }
    // Closing the parent's write end lets read see EOF when the launcher dies, instead of
    // blocking.
    close(fds[1]);
    output_ = fds[0];

    // The launcher prints the port it was given as its first line.
    std::string line;
    // Gathers chunks until a newline arrives; each poll waits up to 30 seconds, and a timeout,
    // error or EOF stops the child and throws with its stderr text.
    while (line.find('\n') == std::string::npos) {
        pollfd p{output_, POLLIN, 0};
        char buf[64];
        // A poll result other than 1 sets n to -1; a hangup makes read return 0, also treated as
        // failure.
        ssize_t n = poll(&p, 1, 30000) == 1 ? read(output_, buf, sizeof buf) : -1;
        if (n <= 0) {
            std::string why = ReadFile(errors);
            Stop();
            throw std::runtime_error("FTP server did not start: " + why);
        }
        line.append(buf, n);
    }
    // stoi parses the leading digits and stops at the newline, e.g. "40123\n" gives 40123; bytes
    // after the first line are ignored.
    port_ = std::stoi(line);
}

FtpServer::~FtpServer() {
    Stop();
}

void FtpServer::Stop() {
    // waitpid blocks until the child has exited, so no zombie is left; pid_ reset makes a second
    // Stop do nothing.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Reset to -1 so Restart followed by the destructor closes the descriptor only once.
    if (output_ >= 0) close(output_);
    output_ = -1;
}

// Read afresh on each call; the log lives in work_, so it survives a Restart.
std::string FtpServer::Log() const {
    return ReadFile(work_ / "ftp.log");
}

namespace ftpfault {

const std::string SizeSmaller = R"(
class Handler(ByteNameHandler):
    def ftp_SIZE(self, path):
        self.respond("213 5000")
)";

const std::string SizeLarger = R"(
class Handler(ByteNameHandler):
    def ftp_SIZE(self, path):
        self.respond("213 20000")
)";

const std::string SizeRefused = R"(
class Handler(ByteNameHandler):
    def ftp_SIZE(self, path):
        self.respond("550 SIZE not allowed in ASCII mode.")
)";

// Pushes only the first 5000 bytes of the file, sets 451 as the end-of-transfer reply, then closes
// once the buffer drains; handle_close closes the channel directly.
const std::string RetrCutShort = R"(
class Half(DTPHandler):
    def push_with_producer(self, producer):
        self._initialized = True
        self.push(producer.file.read(5000))
        self._resp = ("451 Requested action aborted: local error in processing.", logging.warning)
        self.close_when_done()

    def handle_close(self):
        self.close()

class Handler(ByteNameHandler):
    dtp_handler = Half
)";

// After each read, once 32768 bytes or more have arrived, the file is flushed so the partial
// upload stays on disk, then the 452 reply is set and the data connection closed;
// handle_read_event is aliased so the event loop calls this override.
const std::string StoreDiskFull = R"(
class Full(DTPHandler):
    def handle_read(self):
        DTPHandler.handle_read(self)
        if self.receive and self.tot_bytes_received >= 32768 and not self._closed:
            self.file_obj.flush()
            self._resp = ("452 Insufficient storage space.", logging.warning)
            self.close()
    handle_read_event = handle_read

class Handler(ByteNameHandler):
    dtp_handler = Full
)";

const std::string RenameRefused = R"(
class Handler(ByteNameHandler):
    def ftp_RNTO(self, path):
        self.respond("553 Rename refused.")
)";

// handle overridden to do nothing, so the welcome reply is never sent.
const std::string NoGreeting = R"(
class Handler(ByteNameHandler):
    def handle(self):
        pass
)";

const std::string RetrUnanswered = R"(
class Handler(ByteNameHandler):
    def ftp_RETR(self, file):
        pass
)";

// Only the preliminary 150 is sent; no data transfer is started, so the client waits on the data
// connection.
const std::string RetrSilent = R"(
class Handler(ByteNameHandler):
    def ftp_RETR(self, file):
        self.respond("150 File status okay. About to open data connection.")
)";

// On the first read event the data socket is taken off the event loop's watch list, so the
// client's writes back up.
const std::string StoreUnread = R"(
class Deaf(DTPHandler):
    def handle_read(self):
        self.modify_ioloop_events(0)
    handle_read_event = handle_read

class Handler(ByteNameHandler):
    dtp_handler = Deaf
)";

// Truncation happens only after the file is fully received, so the client has already been given
// success.
const std::string StoreCutShort = R"(
import os
class Handler(ByteNameHandler):
    def on_file_received(self, file):
        if os.path.getsize(file) > 2560000:
            os.truncate(file, 2560000)
)";

const std::string DotNamesRefused = R"(
import os
class Handler(ByteNameHandler):
    def ftp_STOR(self, file, mode="w"):
        if os.path.basename(file).startswith("."):
            self.respond("553 File names beginning with a dot are not allowed.")
            return
        return ByteNameHandler.ftp_STOR(self, file, mode)
)";

// _rnfr cleared so the pending RNFR is not reused by a later RNTO.
const std::string RenameKeepsTarget = R"(
class Handler(ByteNameHandler):
    def ftp_RNTO(self, path):
        if self.fs.lexists(path):
            self._rnfr = None
            self.respond("550 Cannot create a file when that file already exists.")
            return
        return ByteNameHandler.ftp_RNTO(self, path)
)";

const std::string RenameBusy = R"(
class Handler(ByteNameHandler):
    def ftp_RNTO(self, path):
        self._rnfr = None
        self.respond("450 Requested file action not taken: file busy.")
)";

const std::string DeleteBusy = R"(
class Handler(ByteNameHandler):
    def ftp_DELE(self, path):
        self.respond("450 Requested file action not taken: file busy.")
)";

// %07d pads to seven digits, e.g. a 1234-byte file gives "213 0001234".
const std::string SizeWithZeros = R"(
import os
class Handler(ByteNameHandler):
    def ftp_SIZE(self, path):
        self.respond("213 %07d" % os.path.getsize(path))
)";

const std::string DotNamesBusy = R"(
import os
class Handler(ByteNameHandler):
    def ftp_STOR(self, file, mode="w"):
        if os.path.basename(file).startswith("."):
            self.respond("450 Requested file action not taken: file busy.")
            return
        return ByteNameHandler.ftp_STOR(self, file, mode)
)";

// The ".oki" test runs on the lowercased path, so "DADOS.OKI" is deleted too.
const std::string DeleteDataRefused = R"(
class Handler(ByteNameHandler):
    def ftp_DELE(self, path):
        if not path.lower().endswith(".oki"):
            self.respond("550 Permission denied.")
            return
        return ByteNameHandler.ftp_DELE(self, path)
)";

// The marker is looked up at each DELE, so a test can switch refusals on and off by creating or
// removing sem-dele in the home folder.
const std::string DeleteRefusedWhileMarked = R"(
import os
class Handler(ByteNameHandler):
    def ftp_DELE(self, path):
        if os.path.exists(os.path.join(self.fs.root, "sem-dele")):
            self.respond("550 Permission denied.")
            return
        return ByteNameHandler.ftp_DELE(self, path)
)";

// "NLST -a" arrives as a path whose last part is "-a", so the parent folder goes to the stock
// NLST; otherwise names are sorted, dot names dropped and each sent with CR LF.
const std::string NlstHidesDotNames = R"(
import os
class Handler(ByteNameHandler):
    def ftp_NLST(self, path):
        if os.path.basename(path) == "-a":
            return ByteNameHandler.ftp_NLST(self, os.path.dirname(path))
        try:
            names = self.run_as_current_user(self.fs.listdir, path)
        except OSError as err:
            self.respond("550 %s." % err.strerror)
            return
        data = "".join(n + "\r\n" for n in sorted(names) if not n.startswith("."))
        self.push_dtp_data(data.encode("utf8", self.unicode_errors), cmd="NLST")
        return path
)";

const std::string NoStamps = R"(
class Handler(ByteNameHandler):
    def ftp_SIZE(self, path):
        self.respond("500 Unknown command.")
    def ftp_MDTM(self, path):
        self.respond("500 Unknown command.")
)";

const std::string LongRefusal = R"(
class Handler(ByteNameHandler):
    def refuse(self, text):
        lines = ["550-Line %d %s" % (i, text) for i in range(1, 10000)]
        self.respond("\r\n".join(lines) + "\r\n550 End of the refusal.")
    def ftp_CWD(self, path):
        if not path.endswith("/saida"):
            return ByteNameHandler.ftp_CWD(self, path)
        self.refuse("of a refusal.")
    def ftp_RETR(self, file):
        self.refuse("of a refusal that goes on and on, more than libcurl takes.")
)";

}  // namespace ftpfault

}  // namespace testsupport
