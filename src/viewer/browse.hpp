#pragma once
// The remote folder listing behind "/api/browse": the command texts the host runs and the reading
// of their output. Pure pieces, so that tests run the very same text under any shell and PATH.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::viewer {

// How a host lists a folder. Gnu: one find -printf of the whole folder, its kinds, order and
// slice taken here. Posix: the shell's "*", test and ls -ldn, for hosts whose find lacks -printf
// (BusyBox, BSD), which pick the slice themselves; the same answer, slower on large folders.
enum class ListingForm { Gnu, Posix };

// Prints "gnu" where the host's find has -printf, "posix" otherwise.
std::string listing_probe_command();
ListingForm read_listing_probe(std::string_view output);

// Lists the folder `dir` (resolved on the host, links followed) as `form` does: a record
// "ROOT<TAB>resolved" and then the folder's entries as records "KIND/SIZE/NAME". Gnu: every
// entry, KIND as find's %Y. Posix: KIND "d" or "f", of the entries taken folders first and each
// kind by name in byte order those numbered first + 1 to first + count, and then the number of
// entries. Hidden entries are left out, and, in the Posix form, links that lead nowhere (or in a
// loop). Names are read as bytes whatever the host's locale; only this command's records reach
// standard output and nothing reaches standard error. Needs count >= 1. A plain /bin/sh text.
std::string listing_command(std::string_view dir, ListingForm form, std::uint64_t first, std::uint64_t count);

struct ListedEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;  // the entry's own (a link's is its target's length); 0 for folders
  bool operator==(const ListedEntry&) const = default;
};

struct Listing {
  std::string cwd;  // empty: the folder did not resolve
  std::vector<ListedEntry> entries;  // folders first, each kind by name
  std::uint64_t total = 0;           // entries the whole folder holds
};

// listing_command's output read back (either form, in whatever order its records came): of the
// folder's entries, folders first and each kind by name, those numbered first + 1 to first +
// count (a Posix listing sent only those), links that lead nowhere left out.
Listing read_listing(std::string_view output, std::uint64_t first, std::uint64_t count);

}  // namespace brindlex::viewer
