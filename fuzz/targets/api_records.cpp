// Replies of the account service and the Farwire API, decoded into their records as the clients
// decode them. A reply that decodes must encode to JSON that decodes to the same record.
#include <functional>
#include <string>

#include "api/cloud.h"
#include "api/farwire.h"
#include "api/records.h"
#include "base/json.h"
#include "fuzz.h"

KV_FUZZ_TOKENS("{", "}", "[", "]", "null", "true", "false", "\"\"", ":", ",",
               "\"id\":", "\"success\":", "\"message\":", "\"data\":", "\"servers\":", "\"port\":",
               "\"tunnels\":", "\"extra_ports\":", "\"quota\":", "\"created_at\":", "\"user\":",
               "\"token\":", "\"status\":", "\"name\":", "\"game\":", "1.5", "\"12\"", "-0",
               "1e400", "\"\\u0000\"", "\"\\ud800\"", "\"\xff\"")

namespace api = kv::api;

namespace {

template <class T>
void roundTrip(std::string_view body) {
  T first;
  if (!api::DecodeJSON(body, first)) return;
  std::string encoded = kv::base::DumpJson(api::ToJson(first));
  T second;
  auto st = api::DecodeJSON(encoded, second);
  if (!st) kv::fuzz::Fail("a decoded record does not decode again: " + st.error().What());
  if (kv::base::DumpJson(api::ToJson(second)) != encoded) {
    kv::fuzz::Fail("a record changed on its way through JSON: " + encoded);
  }
}

#define KV_RECORD(T) roundTrip<api::T>,
const std::function<void(std::string_view)> kRecords[] = {
    KV_RECORD(AiToolCall) KV_RECORD(AiMessage) KV_RECORD(AiImageAttachment) KV_RECORD(
        AiDiagnosticContext) KV_RECORD(AiQuotaInfo) KV_RECORD(AiChatResp) KV_RECORD(AiQuotaResp)
        KV_RECORD(AiChatSummary) KV_RECORD(AiChatListResp) KV_RECORD(AiChatCreateResp) KV_RECORD(
            AiChatDetailResp) KV_RECORD(AuditLog) KV_RECORD(AuditLogsResp) KV_RECORD(BackupFileInfo)
            KV_RECORD(BackupQuota) KV_RECORD(BackupAccess) KV_RECORD(BackupQuotaResp) KV_RECORD(
                BackupFilesResp) KV_RECORD(BackupUploadResp) KV_RECORD(BackupCompleteResp)
                KV_RECORD(BackupDownloadResp) KV_RECORD(FwDirectTunnel) KV_RECORD(
                    FwTunnelDetailResponse) KV_RECORD(FwExtraPortListResponse)
                    KV_RECORD(FwAddExtraPortRequest) KV_RECORD(FwAddExtraPortResponse) KV_RECORD(
                        FwDeleteExtraPortResponse) KV_RECORD(BaseResp) KV_RECORD(Server)
                        KV_RECORD(ServersResp) KV_RECORD(ServerCreate) KV_RECORD(
                            CreateServerResp) KV_RECORD(ExtraPort) KV_RECORD(Game)
                            KV_RECORD(GamesResp) KV_RECORD(AvatarBorder) KV_RECORD(User) KV_RECORD(
                                UserResp) KV_RECORD(LoginResp) KV_RECORD(Schedule)
                                KV_RECORD(ScheduleCreate) KV_RECORD(SchedulesResp) KV_RECORD(
                                    Webhook) KV_RECORD(WebhookCreate) KV_RECORD(WebhooksResp)
                                    KV_RECORD(SharedUser) KV_RECORD(SharedUsersResp) KV_RECORD(
                                        InstalledPluginInfo) KV_RECORD(InstalledPluginCreate)
                                        KV_RECORD(InstalledPluginsResp)
                                            KV_RECORD(InstalledPluginIDResp) KV_RECORD(
                                                UserSettings) KV_RECORD(UserSettingsResp)
                                                KV_RECORD(FarwireConnectResp) KV_RECORD(
                                                    FarwireConnectStatusResp)
                                                    KV_RECORD(FarwireQuotaInfo) KV_RECORD(
                                                        FarwireStatusResp)
                                                        KV_RECORD(DiscordConnectResp) KV_RECORD(
                                                            DiscordStatusResp) KV_RECORD(DiscordGuildInfo)
                                                            KV_RECORD(DiscordGuildsResp) KV_RECORD(
                                                                FwGamePreset) KV_RECORD(FarwireExtraPort)
                                                                KV_RECORD(TunnelInfo) KV_RECORD(
                                                                    ServerTunnelResp)
                                                                    KV_RECORD(CreateTunnelResp) KV_RECORD(
                                                                        CreateServiceTunnelResp)
                                                                        KV_RECORD(ToggleTunnelResp)
                                                                            KV_RECORD(
                                                                                ServiceTunnelInfo)
                                                                                KV_RECORD(
                                                                                    ServiceTunnelsResp)
                                                                                    KV_RECORD(
                                                                                        GamePortCheck)};
#undef KV_RECORD

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  kRecords[pick % std::size(kRecords)](in.Rest());
  return 0;
}
