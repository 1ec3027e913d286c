#pragma once

#include <string>
#include <string_view>
#include <vector>

// Commands the user writes from their own account: "/cmd -opt value -opt "quoted value" text".
namespace sorvanel::handlers::you_hander {

struct ParsedCommand {
  std::string cmd;                  // the command word without "/", empty when there is none
  std::vector<std::string> params;  // option words and values, quoted values as one element
  std::string text;                 // the free text after the options, up to the line's end
  bool operator==(const ParsedCommand&) const = default;
};

// Splits a message text into its command parts. Never fails: text without a command gives an
// empty result, and whatever the grammar does not cover (a second line, say) is left out.
ParsedCommand parse_command(std::string_view input);

}  // namespace sorvanel::handlers::you_hander
