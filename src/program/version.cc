/*
 * Builds the texts for the version and help options as strings that end in a line feed, and leaves
 * the printing to the caller. The version comes from the build and from kBanner, and compilation
 * stops when the build does not define its part.
 */
#include "program/version.h"

#include "frame/fatal.h"

#ifndef POSTVANE_VERSION
#error "the build defines POSTVANE_VERSION"
#endif

namespace pv {

// Joins the build's version and the banner on one line. The loop shortens only the view, never
// kBanner itself: a banner ending in CR LF loses the LF first, then the CR, while line ends
// further inside would stay. The test for empty comes first because back() on an empty view is
// undefined.
std::string VersionText() {
  std::string text = "postvane ";
  // The macro must expand to a quoted string; a bare 1.2 would not compile here.
  text.append(POSTVANE_VERSION);
  // The version the banner, the reports and the log entries carry: the
  // program's texts are those of that version.
  std::string_view banner = kBanner;
  while (!banner.empty() && (banner.back() == '\n' || banner.back() == '\r')) banner.remove_suffix(1);
  text.append(" (speaks as ").append(banner).append(")\n");
  return text;
}

// The text is written by hand, so a changed option has to be changed here too. Adjacent literals
// join into one string, so a line without its \n would run into the next. Descriptions start after
// 20 characters; a name too long for that, such as --exit-codes=sysexits|os2, has its description
// on the next line. Print the result as plain text, not as a printf format: the %file in it would
// be read as a conversion.
std::string HelpText() {
  return "Usage: postvane [options] <Config> [Filename] [Filename2]\n"
         "       postvane --check [-c cfgname]\n"
         "       postvane --trace [options] <Config> [Filename]\n"
         "       postvane --sweep [-c cfgname]\n"
         "       postvane --lmtp [-c cfgname] [-n] [-e XLAT] <Config>\n"
         "       postvane --version | --help\n"
         "\n"
         "Routes the message in Filename (a file, a wildcard pattern, or with -l a list\n"
         "of files; standard input when it is missing) by the rules of block <Config>.\n"
         "\n"
         "Options:\n"
         "  -k                delete each message file once it is routed\n"
         "  -l                Filename names a file that lists message files\n"
         "  -0                exit 0 although a message failed (not for fatal errors)\n"
         "  -b                build a new mail from the text read\n"
         "  -w                Weasel mode: Filename2 is the message's address file\n"
         "  -n                write no routing log entries for these messages\n"
         "  -c cfgname        the main configuration file (else $ETC/POSTVANE.CFG)\n"
         "  -t To             a recipient (-t %file: a file of addresses)\n"
         "  -f From           the sender\n"
         "  -s Subject        the subject of built mail\n"
         "  -e XLAT           the mail's encoding: none, alt, koi, win\n"
         "  --recipient=ADDR  a recipient taken as it stands, never as a file\n"
         "                    (repeatable; the option for mail servers)\n"
         "  --check           check the configuration, the routing file and the list\n"
         "                    files they name; print every problem, deliver nothing\n"
         "  --trace           route one message and print what a real run would do\n"
         "                    without delivering\n"
         "  --sweep           remove the hidden temporary files of runs that were cut off\n"
         "  --lmtp            serve LMTP on standard input and output: many messages,\n"
         "                    one reply per recipient (for a socket unit or inetd)\n"
         "  --exit-codes=sysexits|os2\n"
         "                    the exit codes for a mail server (sysexits) or the\n"
         "                    original ones, from the start and over EXITCODES\n"
         "  --version         print the version\n"
         "  --help            print this help\n"
         "\n"
         "EXITCODES = SYSEXITS in the main configuration gives the exit codes mail\n"
         "servers read (0, 67 unknown user, 75 try again); see postvane(1).\n";
}

}  // namespace pv
