#include "Hooks/SetupSnippet.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "Foundation/Paths.h"
#include "Hooks/AgentExecutables.h"

namespace quorvel {

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isCommentLine(std::string_view line) { return line.rfind("//", 0) == 0 || line.rfind("#", 0) == 0; }

} // namespace

std::optional<SetupSnippet> copyableSetupSnippet(const AgentAdapter& adapter, const std::string& relayCommand) {
    std::optional<std::string> snippet = adapter.manualSetupSnippet(relayCommand);
    if (!snippet) return std::nullopt;
    SetupSnippet out;
    out.caption = adapter.targetConfigPath().value_or(std::string());

    std::string_view rest(*snippet);
    // Leading comment lines name the target file: that is the caption now.
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!isCommentLine(line)) break;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    // A JSON member ("hooks": {...}) is not a JSON text: wrap it in an object.
    if (endsWith(out.caption, ".json") && !rest.empty() && rest.front() == '"') {
        out.body = "{\n";
        size_t pos = 0;
        while (pos <= rest.size()) {
            size_t end = rest.find('\n', pos);
            if (end == std::string_view::npos) end = rest.size();
            out.body += "  ";
            out.body.append(rest.substr(pos, end - pos));
            out.body += '\n';
            pos = end + 1;
        }
        out.body += "}";
    } else {
        out.body = std::string(rest);
    }
    return out;
}

std::string snippetRelayCommand(const std::optional<std::string>& pathVariable, const std::string& executablePath) {
    // Always a full path when there is one: the agent's PATH is not ours (an
    // IDE, a service or another terminal may lack ~/.local/bin), and each
    // command ends well even when the path is gone.
    if (!executablePath.empty() && executablePath[0] == '/') {
        const std::filesystem::path dir = std::filesystem::path(executablePath).parent_path();
        // Installed: bin/Quorvel beside bin/quorvel-relay. Built: QuorvelApp/Quorvel
        // and QuorvelRelay/quorvel-relay under one build folder.
        for (const std::filesystem::path& candidate :
             {dir / kRelayCommandName, dir.parent_path() / "QuorvelRelay" / kRelayCommandName}) {
            if (isExecutableFile(candidate.string())) return candidate.lexically_normal().string();
        }
    }
    if (auto onPath = findExecutableOnPath(pathVariable, kRelayCommandName))
        return std::filesystem::path(*onPath).lexically_normal().string();
    return kRelayCommandName;
}

std::string snippetRelayCommand() {
    std::optional<std::string> path;
    if (const char* p = std::getenv("PATH")) path = std::string(p);
    return snippetRelayCommand(path, paths::programPath());
}

} // namespace quorvel
