#pragma once

// The desktop shell as the application object uses it: the window, the page's
// events and the few native services the quit flow and the status bar need.
// The GTK implementation lives in src/shell; tests use a fake.
//
// The shell object itself is the "shell context": the startup hook hands it
// over, and the application keeps it for the rest of the run. Every operation
// but AskQuestion returns at once and may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manager/shell_context.h"

namespace velmora::app {

// The interface lives with the manager, the lowest folder that needs it.
using manager::ShellContext;

enum class QuestionType { kInfo, kQuestion, kWarning, kError };

// A modal question with labelled buttons. The answer is the chosen label.
struct Question {
  QuestionType type = QuestionType::kQuestion;
  std::string title{};
  std::string message{};
  std::vector<std::string> buttons{};  // in order; none means a single "OK"
  std::string default_button{};        // chosen by Enter
  std::string cancel_button{};         // chosen by Escape or by closing the dialog
};

class Shell : public ShellContext {
 public:
  // Shows `question` as a modal dialog over the window and blocks the calling
  // thread until the user answers; returns the chosen button's label. Fails
  // when the dialog is dismissed without an answer and there is no cancel
  // button, or when the shell is not running. Must not be called on the
  // shell's main thread.
  virtual Result<std::string> AskQuestion(const Question& question) = 0;

  // The window to the front, the application active.
  virtual void ShowWindow() = 0;
  // The window off screen; the process runs on.
  virtual void HideWindow() = 0;
  // De-minimises the window.
  virtual void RestoreWindow() = 0;
  // Minimises the window; it stays where the desktop lists its windows.
  virtual void MinimizeWindow() = 0;
  // Unhides and activates the application.
  virtual void RevealApp() = 0;
  // Starts a quit request: the before-close hook runs on a background task and
  // the quit proceeds only when it returns false.
  virtual void QuitApp() = 0;
  // Opens `url` in the default browser; silently refuses an unsafe address.
  // Error: the browser helper could not be started or failed at once.
  virtual Status OpenInBrowser(std::string_view url) = 0;
};

}  // namespace velmora::app
