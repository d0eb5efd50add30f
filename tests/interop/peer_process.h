// Child processes for the interop tests: real VNC peers and X clients, started by the test and
// ended by their PID when the guard goes out of scope (also when an assertion fails). Each child
// gets SIGKILL from the kernel if the test process dies first, so a crash leaves nothing behind.
#ifndef VNCDRIVE_INTEROP_PEER_PROCESS_H
#define VNCDRIVE_INTEROP_PEER_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace interop {

using Clock = std::chrono::steady_clock;

inline Clock::time_point deadline_in(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

inline int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

inline void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Full path of a program on PATH, or "" when it is not installed.
inline std::string find_program(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}

// "" when every program is installed, else a message naming the missing program and its package.
inline std::string missing_programs(
    std::initializer_list<std::pair<const char *, const char *>> program_and_package) {
    std::string missing;
    for (const auto &[program, package] : program_and_package) {
        if (find_program(program).empty())
            missing += std::string(missing.empty() ? "" : "; ") + program +
                       " not installed (package " + package +
                       ", see scripts/install-interop-deps.sh)";
    }
    return missing;
}

// Skips the current test when a peer program is missing.
#define INTEROP_REQUIRE(...)                                                       \
    do {                                                                           \
        std::string interop_missing_ = ::interop::missing_programs({__VA_ARGS__}); \
        if (!interop_missing_.empty()) GTEST_SKIP() << interop_missing_;           \
    } while (0)

// A private directory for one test's files, removed with everything in it at the end.
class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/vncdrive-interop-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The last bytes of a log, for failure messages.
inline std::string tail_of(const std::string &path, size_t bytes = 1500) {
    std::string all = read_file(path);
    return all.size() > bytes ? "..." + all.substr(all.size() - bytes) : all;
}

struct SpawnOptions {
    std::vector<std::string>
        env;                  // "NAME=value" entries added to (or replacing in) the environment
    std::string stdin_path;   // default /dev/null
    std::string output_path;  // stdout, and stderr unless error_path is set; default /dev/null
    std::string error_path;   // stderr when it must stay apart from stdout
    int pass_fd = -1;         // handed to the child as descriptor 3 (for -displayfd)
};

// One started process. The destructor ends it: SIGTERM, a short grace, then SIGKILL, and reaps it.
class ChildProcess {
   public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { stop(); }

    // Starts argv[0] (looked up on PATH). Returns null when it cannot be started.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string> &argv,
                                               const SpawnOptions &opts = {}) {
        if (argv.empty()) return nullptr;
        std::string program =
            argv[0].find('/') == std::string::npos ? find_program(argv[0]) : argv[0];
        if (program.empty()) return nullptr;

        // Everything the child needs is prepared here: after fork it only calls async-signal-safe
        // functions (the test process has other threads).
        std::vector<std::string> env_strings;
        for (char **e = environ; *e; ++e) {
            std::string entry(*e);
            bool replaced = false;
            for (const auto &extra : opts.env)
                if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0)
                    replaced = true;
            if (!replaced) env_strings.push_back(entry);
        }
        for (const auto &extra : opts.env) env_strings.push_back(extra);
        std::vector<char *> envp, args;
        for (auto &s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy(argv);
        for (auto &s : argv_copy) args.push_back(s.data());
        args.push_back(nullptr);
        std::string in_path = opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path;
        std::string out_path = opts.output_path.empty() ? "/dev/null" : opts.output_path;
        int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int err_fd =
            opts.error_path.empty()
                ? fcntl(out_fd, F_DUPFD_CLOEXEC, 0)
                : open(opts.error_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
            for (int fd : {in_fd, out_fd, err_fd})
                if (fd >= 0) close(fd);
            return nullptr;
        }
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            setpgid(0, 0);  // keep terminal signals of the test run away from the peer
            dup2(in_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            if (opts.pass_fd >= 0) dup2(opts.pass_fd, 3);
            close_range(opts.pass_fd >= 0 ? 4 : 3, ~0U, 0);
            execve(program.c_str(), args.data(), envp.data());
            _exit(127);
        }
        close(in_fd);
        close(out_fd);
        close(err_fd);
        if (pid < 0) return nullptr;
        auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
        child->pid_ = pid;
        child->name_ = argv[0];
        return child;
    }

    pid_t pid() const { return pid_; }
    const std::string &name() const { return name_; }

    // True while the process has not exited.
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }

    // Waits for the process to exit by itself; false when it is still running at the deadline.
    bool wait_exit(int timeout_ms) {
        auto deadline = deadline_in(timeout_ms);
        while (running()) {
            if (Clock::now() >= deadline) return false;
            sleep_ms(5);
        }
        return true;
    }

    // The exit code, or -1 when it has not exited normally.
    int exit_code() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

    void stop() {
        if (pid_ <= 0 || !running()) return;
        kill(pid_, SIGTERM);
        if (!wait_exit(2000)) {
            kill(pid_, SIGKILL);
            wait_exit(2000);
        }
    }

   private:
    pid_t pid_ = -1;
    std::string name_;
    bool exited_ = false;
    int status_ = 0;
};

using ChildPtr = std::unique_ptr<ChildProcess>;

// Runs a command to its end, bounded in time; its output goes to output_path (if given).
// Returns the exit code, or -1 when it could not start or had to be ended at the deadline.
inline int run_command(const std::vector<std::string> &argv, const SpawnOptions &opts = {},
                       int timeout_ms = 10000) {
    ChildPtr child = ChildProcess::spawn(argv, opts);
    if (!child) return -1;
    if (!child->wait_exit(timeout_ms)) return -1;  // the guard ends it
    return child->exit_code();
}

// Reads a line such as "12\n" from a pipe within the deadline (the display number of -displayfd).
inline int read_number_line(int fd, Clock::time_point deadline) {
    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int left = ms_left(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0) return -1;
        char buf[32];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return -1;
        text.append(buf, static_cast<size_t>(n));
    }
    return std::atoi(text.c_str());
}

}  // namespace interop

#endif
