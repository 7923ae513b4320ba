#pragma once
// One operator command: the words that name it and the handler that answers
// it. Every component of the agent registers its commands as these entries.
#include <functional>
#include <string>
#include <vector>

#include "base/channel.h"

namespace velkarin::core {

// The session's queue of texts that a handler may post to; the session prints
// them. Absent (null) for one-shot requests that have no session.
using Broadcast = base::Channel<std::string>;

// (arguments: the words of the line after the command's own words,
//  broadcast: the session's queue or null) -> answer text.
using ShowFunction = std::function<std::string(const std::vector<std::string>& arguments, Broadcast* broadcast)>;

struct Command {
  std::vector<std::string> Hierarchy;  // the command words, e.g. show ptp peers
  ShowFunction Showfunc;
};

}  // namespace velkarin::core
