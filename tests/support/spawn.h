// Starting a program of the project as a child process, for the suites that
// run the real command line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kms::testing {

// Starts `bin` with `args`: standard input from the file `in`, output and
// errors into the files `out` and `err`; the environment is this process's
// without its KAMVIO_ variables, plus `env` ("NAME=value"). Everything the
// child needs is made before fork: only async-signal-safe calls may follow it
// in a process with threads. Gives the child's pid (or -1).
inline pid_t SpawnLogged(const std::string& bin, const std::vector<std::string>& args, std::vector<std::string> env,
                         const std::string& out, const std::string& err, const std::string& in = "/dev/null") {
  for (char** e = environ; *e; e++) {
    std::string_view v(*e);
    if (!v.starts_with("KAMVIO_")) env.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvs{bin};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open(in.c_str(), O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace kms::testing
