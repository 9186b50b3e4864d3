// Texts that came from a build machine (refusal reasons, entry names), made fit to print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorl {

/// The most bytes of a machine's text that are printed; a longer text is cut and ends in "...".
constexpr size_t MACHINE_TEXT_LIMIT = 1000;

/// `text` as it may reach a terminal: its control sequences removed, line ends, carriage returns
/// and tabs shown as spaces, every other control character (C0, DEL, C1) and every byte that is
/// not part of a valid UTF-8 character shown as "?", and cut between characters to at most
/// MACHINE_TEXT_LIMIT bytes, ending in "...", when it is longer.
std::string printable_machine_text(std::string_view text);

}  // namespace quorl
