#pragma once

#include <map>
#include <string>

namespace quorix::shell {

// Which events each window's page listens to, as its event.listen and event.unlisten calls tell the
// shell: an event is evaluated only in the windows that would hand it to a handler. A page counts one
// listen per handler, so two handlers and one unlisten still listen.
class Subscriptions {
 public:
  void listen(const std::string& window, const std::string& event);
  // An unlisten without a listen left (a page's duplicate or stray call) changes nothing.
  void unlisten(const std::string& window, const std::string& event);
  // The window's page is gone (a new document, or the window closed): its handlers went with it.
  void forget(const std::string& window);
  bool listens(const std::string& window, const std::string& event) const;

 private:
  std::map<std::string, std::map<std::string, unsigned long>, std::less<>> counts_;
};

}  // namespace quorix::shell
