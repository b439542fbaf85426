#include "child_process_exec.hpp"

int main(int argc, char** argv) { return ombrix::child_process::supervisor::main(argc, argv); }
