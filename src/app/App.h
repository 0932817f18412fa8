#pragma once

// The application mode of the executable: the application object, the delegate and the settings store, then
// the event loop. Returns when the loop ends.
namespace App {

int run(int argc, char** argv);

} // namespace App
