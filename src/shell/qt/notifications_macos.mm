// Desktop notifications through the system notification centre.
#include "shell/qt/notifications.h"

#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <condition_variable>
#include <mutex>

namespace velto::shell::qt {

Status showDesktopNotification(const std::string& title, const std::string& message) {
  UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
  UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
  content.title = [NSString stringWithUTF8String:title.c_str()];
  content.body = [NSString stringWithUTF8String:message.c_str()];
  NSString* identifier = [[NSUUID UUID] UUIDString];
  UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:identifier
                                                                        content:content
                                                                        trigger:nil];
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::string failure;
  [center addNotificationRequest:request
           withCompletionHandler:^(NSError* error) {
             std::lock_guard lock(mutex);
             if (error) failure = error.localizedDescription.UTF8String;
             finished = true;
             done.notify_all();
           }];
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  if (!failure.empty()) return Error{failure};
  return {};
}

}  // namespace velto::shell::qt
