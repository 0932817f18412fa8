#pragma once

// The screenshot modes of the developer tools.
namespace Snapshot {

// True when any argument of the process begins with "--snapshot"; read once, on first use.
bool isActive();

} // namespace Snapshot
