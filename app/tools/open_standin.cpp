// Stand-in for open, as the update guard calls it:
//   kor-open -n <bundle>
// starts <bundle>/Contents/MacOS/korvale as a new process, detached from
// this one, with standard input and output on the null device, and exits 0
// once it is started.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-n") {
    std::fprintf(stderr, "usage: kor-open -n <bundle>\n");
    return 2;
  }
  std::string program = std::string(argv[2]) + "/Contents/MacOS/korvale";
  // A grandchild, so the application outlives this tool and is not its child.
  pid_t mid = fork();
  if (mid < 0) return 1;
  if (mid == 0) {
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    char* args[] = {program.data(), nullptr};
    pid_t app = 0;
    _exit(posix_spawn(&app, program.c_str(), nullptr, nullptr, args, environ) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(mid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "The application cannot be opened: %s\n", argv[2]);
    return 1;
  }
  return 0;
}
