// Commands that answer at once: job control and the files given to the program.
#include "commands.h"

namespace vesmer {

// The job with that id stops at its next chunk; the latest request wins.
Answer stop(Call& call) {
  auto id = call.job_id("id");
  if (!id) return fail(id.error());
  call.state().stop.store(*id);
  return Json(nullptr);
}

// The job with that id stops feeding the speaker model from its next chunk on.
Answer quiet(Call& call) {
  auto id = call.job_id("id");
  if (!id) return fail(id.error());
  call.state().quiet.store(*id);
  return Json(nullptr);
}

// On Linux the console program is installed beside this one.
Answer install_cli(Call&) { return fail(make_problem("cli.on_path")); }

}  // namespace vesmer
