// A program that takes part in the single-instance tests: it acquires the instance for the
// identifier in argv[1], prints its outcome ("primary" or "handed-over") on standard output and,
// when primary with argv[2] == "serve", waits for one hand-over and writes it to the file in
// argv[3] (one argument per line as hex, then the working directory as hex) before it exits.

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/single_instance/single_instance.hpp"
#include "support/session.hpp"

namespace si = kelmo::platform::single_instance;

using kelmo::testing::hex;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::string out_file = argc > 3 ? argv[3] : "";
  bool main_thread_ok = true;
  GThread* main_thread = g_thread_self();

  si::SingleInstance instance;
  auto outcome = instance.acquire(argv[1], [&](si::Invocation inv) {
    main_thread_ok = g_thread_self() == main_thread && g_main_loop_is_running(loop);
    std::ofstream out(out_file, std::ios::trunc);
    out << (main_thread_ok ? "main-thread" : "other-thread") << "\n";
    for (const auto& a : inv.args) out << hex(a) << "\n";
    out << "cwd " << hex(inv.cwd) << "\n";
    out.close();
    g_main_loop_quit(loop);
  });
  std::printf("%s\n", outcome == si::Outcome::Primary ? "primary" : "handed-over");
  std::fflush(stdout);
  if (outcome == si::Outcome::Primary && mode == "serve") {
    g_timeout_add_seconds(
        30,
        [](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  return 0;
}
