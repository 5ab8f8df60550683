/*
 * Hands control to kelmo_lib::run and reports status 0 if that returns.
 */
#include "lib/run.hpp"

int main() {
  kelmo_lib::run();
  return 0;
}
