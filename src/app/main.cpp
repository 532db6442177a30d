// The kelm program: the headless driver, serve mode, and the window mode handed over to
// kelm-window beside it. It links none of the window's libraries, so a command-line call starts
// without loading GTK or WebKitGTK.

#include "app/program_main.h"

int main(int argc, char** argv) { return kelm::app::program_main(argc, argv, {}); }
