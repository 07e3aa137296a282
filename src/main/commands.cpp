// The table of the page's commands: each name with how it runs and its handler.
// Names are matched whole, byte for byte and case-sensitive. Nothing that runs
// here waits: what may (file-manager and link calls over D-Bus, the download
// slot's wait for a cancelled download to stop, settling model files, reading a
// stored transcript) runs on the runtime, off the GTK main thread.
#include "commands.h"

namespace vesmer {

namespace {

constexpr Command kCommands[] = {
    {"status", Runs::async, status},
    {"recent_list", Runs::in_order, recent_list},
    {"initial_files", Runs::here, initial_files},
    {"pick_files", Runs::async, pick_files},
    {"pick_folder", Runs::async, pick_folder},
    {"existing", Runs::here, existing},
    {"transcribe", Runs::blocking, transcribe},
    {"stop", Runs::here, stop},
    {"quiet", Runs::here, quiet},
    {"job_seen", Runs::here, job_seen},
    {"open_recent", Runs::in_order, open_recent},
    {"reload_audio", Runs::blocking, reload_audio},
    {"forget_recent", Runs::in_order, forget_recent},
    {"clear_recent", Runs::in_order, clear_recent},
    {"set_speakers", Runs::in_order, set_speakers},
    {"find_speakers", Runs::blocking, find_speakers},
    {"download_model", Runs::async, download_model},
    {"download_diarizer", Runs::async, download_diarizer},
    {"pause_download", Runs::here, pause_download},
    {"cancel_download", Runs::here, cancel_download},
    {"choose_model", Runs::here, choose_model},
    {"use_model_file", Runs::async, use_model_file},
    {"open_model", Runs::async, open_model},
    {"delete_model", Runs::here, delete_model},
    {"reveal_model", Runs::async, reveal_model},
    {"reveal", Runs::async, reveal},
    {"open_link", Runs::async, open_link},
    {"text_of", Runs::async, text_of},
    {"save_text", Runs::async, save_text},
    {"save_many", Runs::async, save_many},
    {"set_prefs", Runs::here, set_prefs},
    {"credits", Runs::here, credits},
    {"npu_notice", Runs::here, npu_notice},
    {"window_menu", Runs::here, window_menu},
    {"install_cli", Runs::async, install_cli},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

}  // namespace vesmer
