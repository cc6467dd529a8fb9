// Program entry: the launcher decides the mode and serves.
#include "launcher/launcher.hpp"

int main(int argc, char** argv) { return quorvane::launcher::run(argc, argv); }
