// The web views' cookies, storage and cache: a persistent store under the app's folder, kept
// private to the user, and sign-out's removal of one provider's data.
#include "platform/gtk/gtk_internal.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "core/console.hpp"
#include "core/text.hpp"

namespace orv {
namespace gtk_detail {
namespace {

// The hosts are already lower case and without leading dots. The manager reference is the
// request's own, given back at the end of on_data_fetched.
struct ClearRequest {
  WebKitWebsiteDataManager* data;
  std::vector<std::string> hosts;
};

// Matches in both directions, at label boundaries only. For "login.example.com" (17 characters)
// and "example.com" (11), the tail from index 6 is equal and index 5 is a dot, so they match;
// "badexample.com" has a "d" before the tail and does not. Clearing "login.example.com" therefore
// also takes an entry named "example.com", but not "mail.example.com".
bool host_matches(const std::string& entry, const std::string& host) {
  auto below = [](const std::string& sub, const std::string& parent) {
    return sub.size() > parent.size() &&
           sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
           sub[sub.size() - parent.size() - 1] == '.';
  };
  return entry == host || below(entry, host) || below(host, entry);
}

// clear_website_data has returned long before this runs, so a failure can only be logged.
void on_data_removed(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                 &error)) {
    say_error(std::string("[platform] clearing website data failed: ") +
              (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
}

void on_data_fetched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClearRequest> req(static_cast<ClearRequest*>(data));
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  GList* all = webkit_website_data_manager_fetch_finish(manager, result, &error);
  // After a failed fetch the list is empty: the loop finds nothing and the clean-up below still
  // runs.
  if (error) {
    say_error(std::string("[platform] reading website data failed: ") + error->message);
    g_error_free(error);
  }
  // Borrows its entries from the full list, so later only its links are freed, while the full list
  // releases the entries themselves.
  GList* chosen = nullptr;
  for (GList* it = all; it; it = it->next) {
    auto* entry = static_cast<WebKitWebsiteData*>(it->data);
    const char* raw = webkit_website_data_get_name(entry);
    std::string name = raw ? take_gstr(g_ascii_strdown(raw, -1)) : "";
    for (auto& host : req->hosts)
      if (host_matches(name, host)) {
        // Stopping at the first matching host keeps an entry from being listed twice.
        chosen = g_list_prepend(chosen, entry);
        break;
      }
  }
  if (chosen)
    webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_ALL, chosen, nullptr,
                                       on_data_removed, nullptr);
  g_list_free(chosen);
  g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
  g_object_unref(req->data);
}

}  // namespace

// Folders 0700 and files 0600 for what an earlier run (or an older build) left looser.
void make_private(const std::string& base) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(base, fs::perms::owner_all, ec);
  // An error in opening or stepping ends the walk without throwing. A folder is visited before it
  // is entered, so one its owner could not read is opened up in time.
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from the walk's error, so one file that vanishes or refuses the change does not
    // stop the rest.
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    // Setting permissions follows links, and would change a target that may lie outside the
    // folder.
    if (entry_ec || fs::is_symlink(status)) continue;
    fs::permissions(it->path(),
                    fs::is_directory(status) ? fs::perms::owner_all
                                             : fs::perms::owner_read | fs::perms::owner_write,
                    entry_ec);
  }
}

Result<WebKitWebsiteDataManager*> open_website_data(const std::string& base) {
  // WebKit's network process writes every cookie, storage and cache file, with the umask it
  // was started with. It starts here (the cookie store is its first work), so the mask is
  // tightened while it does.
  mode_t before = umask(077);
  // Restores the mask on every return, failures included. The mask belongs to the whole process,
  // so files other threads create meanwhile get it too: 0666 becomes 0600.
  struct Restore {
    mode_t mask;
    ~Restore() { umask(mask); }
  } restore{before};
  // An existing folder counts as success and keeps its old mode, which make_private then tightens
  // before the store is opened.
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0)
    return fail(fill("cannot create the website data folder {}", {base}));
  make_private(base);
  std::string data_dir = base + "/data";
  std::string cache_dir = base + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  if (!data) return fail("cannot set up the website data store");
  std::string cookies = base + "/cookies.sqlite";
  // Without persistent storage the cookies would last only as long as the process.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return data;
}

}  // namespace gtk_detail

using namespace gtk_detail;

// Every host is checked before anything starts, so one bad name refuses the whole request. Success
// means the fetch was started; on_data_fetched then picks the entries and removes them.
Status GtkPlatform::clear_website_data(const std::vector<std::string>& hosts) {
  std::vector<std::string> wanted;
  for (auto& h : hosts) {
    std::string host = take_gstr(g_ascii_strdown(h.c_str(), -1));
    while (!host.empty() && host.front() == '.') host.erase(0, 1);
    if (host.empty() || host.find_first_of("/:@ \t\r\n") != std::string::npos)
      return fail(fill("not a host name: {}", {h}));
    wanted.push_back(host);
  }
  if (wanted.empty()) return ok_status();
  // Ownership goes to on_data_fetched, which frees the request.
  auto* req = new ClearRequest{WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(impl_->data)),
                               std::move(wanted)};
  webkit_website_data_manager_fetch(impl_->data, WEBKIT_WEBSITE_DATA_ALL, nullptr,
                                    on_data_fetched, req);
  return ok_status();
}

}  // namespace orv
