#include "framework/completion.h"

#include <fmt/format.h>

namespace velkarin::framework {

namespace {
constexpr const char* kVerbs = "run setup test export keystore version completion";
constexpr const char* kFlags =
    "-c -e -d -E --path.home --path.config --path.data --path.logs --strict.perms --clock "
    "--clock.offset --clock.drift --clock.trace --version --help";

std::string Bash(const std::string& program) {
  return fmt::format(R"(# bash completion for {0}
_{0}_complete() {{
  local cur prev words
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[1]}}"
  case "$prev" in
    test) words="config output" ;;
    export) words="config fields" ;;
    keystore) words="create add list remove" ;;
    completion) words="bash zsh" ;;
    *) words="{1} {2}" ;;
  esac
  COMPREPLY=( $(compgen -W "$words" -- "$cur") )
}}
complete -F _{0}_complete {0})",
                     program, kVerbs, kFlags);
}

std::string Zsh(const std::string& program) {
  return fmt::format(R"(#compdef {0}
_{0}() {{
  local -a choices
  case "${{words[2]}}" in
    test) choices=(config output) ;;
    export) choices=(config fields) ;;
    keystore) choices=(create add list remove) ;;
    completion) choices=(bash zsh) ;;
    *) choices=({1} {2}) ;;
  esac
  compadd -a choices
}}
compdef _{0} {0})",
                     program, kVerbs, kFlags);
}
}  // namespace

std::string CompletionScript(const std::string& shell, const std::string& program) {
  return shell == "zsh" ? Zsh(program) : Bash(program);
}

}  // namespace velkarin::framework
