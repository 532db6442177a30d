// Build-time tool: writes the page's declarations of the command table (app/page_types.h) to the
// file given, only when its text changed, so the page is not rebuilt for nothing.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "app/page_types.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kelm_page_types OUTPUT.ts\n", stderr);
    return 2;
  }
  auto text = kelm::app::page_types();
  if (!text) {
    std::fprintf(stderr, "kelm_page_types: %s\n", text.error().c_str());
    return 1;
  }
  std::ifstream current(argv[1], std::ios::binary);
  std::ostringstream old;
  old << current.rdbuf();
  if (current && old.str() == *text) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *text;
  if (!out) {
    std::fprintf(stderr, "kelm_page_types: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
