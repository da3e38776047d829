// Prints the manual page lunvar-desk(1) to standard output (used by the build).
#include <iostream>

#include "desktop/cmdline.hpp"

int main() {
  std::cout << lunvar::desktop::ManPage();
  return std::cout ? 0 : 1;
}
