#include "app/tree_guard.h"

namespace tovi {

// Placeholder until the running-programs check lands; the commit still
// undoes itself when a file it must move is held.
TreeClearance ClearTreeForCommit(const std::wstring&, bool) { return TreeClearance::Clear; }

}  // namespace tovi
