#pragma once

#include <optional>

// The one-shot command-line tools of the executable. Looks at the arguments before anything else is set up.
namespace CommandLine {

// Runs the tool a switch asks for and answers its exit status; nothing when no switch applies and the
// application should start. A switch counts only as a whole argument (any one, the program path included).
std::optional<int> dispatch(int argc, char** argv);

} // namespace CommandLine
