#include "lib.hpp"

int main(int argc, char** argv) { ombrix::run(argc, argv); }
