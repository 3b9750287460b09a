// DOS's character output to standard output: 02h (one character) and 09h
// (a string up to '$').
#pragma once

namespace hv::machine {

class Dos;

void InstallConsoleOutput(Dos& dos);

}  // namespace hv::machine
