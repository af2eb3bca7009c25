#include "recording_item_services.h"

namespace zorbel {
namespace {

testing::ScriptedAnswer nextAnswer() {
  auto& answers = testing::recordingItemServices().answers;
  if (answers.empty()) return {};
  testing::ScriptedAnswer answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

OSStatus record(testing::RecordedCall call, ItemResult* result) {
  call.resultAsked = result != nullptr;
  testing::recordingItemServices().calls.push_back(std::move(call));
  testing::ScriptedAnswer answer = nextAnswer();
  if (result != nullptr) *result = std::move(answer.result);
  return answer.status;
}

}  // namespace

testing::RecordingItemServices& testing::recordingItemServices() {
  static RecordingItemServices services;
  return services;
}

OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result) {
  return record({"SecItemCopyMatching", query, {}}, result);
}

OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result) {
  return record({"SecItemAdd", attributes, {}}, result);
}

OSStatus SecItemUpdate(const ItemQuery& query, const ItemQuery& attributesToUpdate) {
  return record({"SecItemUpdate", query, attributesToUpdate}, nullptr);
}

OSStatus SecItemDelete(const ItemQuery& query) { return record({"SecItemDelete", query, {}}, nullptr); }

}  // namespace zorbel
