quorvel_base_sources(HookEvent.cpp HookSpool.cpp QuorvelSocketClient.cpp RelayCommand.cpp)
quorvel_core_sources(AgentExecutables.cpp AgentRegistry.cpp HookDeliveryLog.cpp HookEventReceiver.cpp LifecycleHookAdapters.cpp SnippetQuoting.cpp
                     OpenCodeAdapter.cpp ProcessMonitor.cpp ProcessWatchedAdapters.cpp SetupSnippet.cpp)

# Codex's config.toml is read as Codex reads it (tables, comments, multi-line arrays).
find_package(tomlplusplus 3 REQUIRED)
quorvel_core_link(tomlplusplus::tomlplusplus)
