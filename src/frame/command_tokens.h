// The program's own command-line tokeniser, and command lines that carry
// file names.
//
// Blanks (the space character only; a tab is ordinary) separate tokens; a
// double quote switches a quote state and is dropped, so quoted and unquoted
// pieces join into one token and quoted blanks stay in it. Empty tokens are
// dropped; each token is cut at 255 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pv {

std::vector<std::string> TokeniseCommandLine(std::string_view text);

// A command line in pieces: text as written, which is split into words and
// unquoted by the rules above, and file names, which are never split,
// unquoted or cut. A file name stays within the word it stands in: text
// around it without a blank between joins that word ("--in=" + name is one
// word).
struct CommandPiece {
  std::string text;
  bool file_name = false;
};
using CommandPieces = std::vector<CommandPiece>;

// How a file name is written into its word.
enum class FileNameForm {
  kAsItIs,        // the bytes of the name: argument words for a program
  kSingleQuoted,  // quoted for an interpreter that reads the words as a shell does
};

// The words of a command line in pieces. Text that stands alone is tokenised
// and cut as TokeniseCommandLine does; a word that holds a file name is not
// cut. A name written single-quoted is "'" + the name + "'" with each "'" in
// it written "'\''"; inside a single-quoted stretch of the text, only its
// quotes are written that way.
std::vector<std::string> TokeniseCommandPieces(const CommandPieces& pieces, FileNameForm form);

// A command line for /bin/sh -c: the text as written, each file name
// single-quoted for the quoting state of the shell at the place where it
// stands (outside quotes, inside '...' or inside "..."), so that it is one
// word, byte for byte, whatever it holds.
std::string ShellCommandText(const CommandPieces& pieces);

// "'" + text + "'", each "'" in text written "'\''".
std::string ShellQuoted(std::string_view text);

}  // namespace pv
