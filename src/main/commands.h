#pragma once
// The handlers of the page's commands, each `Answer name(Call&)`; the table in
// commands.cpp says how each runs. A command is added by writing its handler,
// declaring it here and giving it a line in the table.

#include "dispatch.h"

namespace vesmer {

// The fields first, then the keys of a transcript that a format's text is made from, in the
// order text_of reads them: name, duration, model, segments, times, names, diarizer.
template <class R>
std::vector<Field<R>> with_transcript_fields(std::vector<Field<R>> fields) {
  fields.insert(fields.end(), {{"name", &R::name},
                               {"duration", &R::duration},
                               {"model", &R::model},
                               {"segments", &R::segments},
                               {"times", &R::times},
                               {"names", &R::names},
                               {"diarizer", &R::diarizer}});
  return fields;
}

// Commands that answer at once (commands_inline.cpp).
Answer stop(Call& call);
Answer quiet(Call& call);
Answer job_seen(Call& call);
Answer install_cli(Call& call);
Answer existing(Call& call);
Answer initial_files(Call& call);
Answer recent_list(Call& call);
Answer text_of(Call& call);
Answer reveal(Call& call);
Answer set_prefs(Call& call);
Answer credits(Call& call);
Answer npu_notice(Call& call);

// The stored transcripts and their speakers (commands_recent.cpp).
Answer open_recent(Call& call);
Answer forget_recent(Call& call);
Answer clear_recent(Call& call);
Answer set_speakers(Call& call);

// The transcription job (transcription_job.cpp).
Answer transcribe(Call& call);

// The long work on a stored transcript (speaker_job.cpp, audio_job.cpp).
Answer find_speakers(Call& call);
Answer reload_audio(Call& call);

// The whole state of the back end (status.cpp).
Answer status(Call& call);

// The system's dialogs, saving, the file manager, links and the window's menu
// (commands_dialogs.cpp).
Answer pick_files(Call& call);
Answer pick_folder(Call& call);
Answer save_text(Call& call);
Answer save_many(Call& call);
Answer open_link(Call& call);
Answer window_menu(Call& call);

// Models: the choice, the download slot and the manager (commands_models.cpp).
Answer choose_model(Call& call);
Answer download_model(Call& call);
Answer download_diarizer(Call& call);
Answer cancel_download(Call& call);
Answer pause_download(Call& call);
Answer delete_model(Call& call);
Answer reveal_model(Call& call);
Answer use_model_file(Call& call);
Answer open_model(Call& call);

}  // namespace vesmer
