// choose and configure: a choice from the plug-in's listings applied as a
// host applies it, optionally with the codec's configuration dialog, and the
// settings blob kept in a file for the next run.
//
// The plug-in's options dialog runs the single-pass configuration when a
// host asks for it; it ends itself before it is shown, so its first-pass and
// second-pass buttons are out of a host's reach. configure --pass first or
// second therefore runs the codec's own dialog here, as the options dialog's
// buttons do: the codec is opened through the VCM, handed the state that
// button starts from (the first pass's, for either), configured, and its
// state read back into that pass's place of the settings blob, which the
// plug-in then takes back with the state request.
#include "host/Choice.h"
#include "host/Command.h"
#include "host/Console.h"
#include "host/DialogAnswer.h"
#include "host/OptionHints.h"
#include "host/Session.h"
#include "host/SettingsFile.h"
#include "host/source.h"

#include <windows.h>
#include <vfw.h>

#include <cstdio>

namespace {

// The codec's own configuration of one pass's state, on the blob's record of
// the chosen codec. False with error set.
bool configurePass(const Session& session, Pass pass, std::string& error) {
    SettingsContents c;
    if (!readSettings(session.queryState(), c) || !c.fourcc) {
        error = "configure --pass " + std::string(passName(pass)) + " needs a chosen codec (--codec)";
        return false;
    }
    CodecRecord* record = nullptr;
    for (CodecRecord& r : c.records)
        if (!record && r.fourcc == c.fourcc) record = &r;
    if (!record) {
        error = "the plug-in keeps no states of codec " + fourccText(c.fourcc) + " (it is not a usable codec)";
        return false;
    }
    if (!windowsCanBeCreated()) {
        error = "cannot run the codec's configuration dialog: no window can be created here (no display: the "
                "dialog waits for someone at a desktop, so set DISPLAY)";
        return false;
    }
    HIC hic = ICOpen(ICTYPE_VIDEO, c.fourcc, ICMODE_COMPRESS);
    if (!hic) {
        error = "the VCM does not open codec " + fourccText(c.fourcc) + " for compression";
        return false;
    }
    // Both pass buttons start from the first pass's state.
    std::vector<uint8_t> start = record->states[static_cast<int>(Pass::First)];
    if (!start.empty()) ICSendMessage(hic, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(start.data()), start.size());
    if (ICSendMessage(hic, ICM_CONFIGURE, static_cast<DWORD_PTR>(-1), ICMF_CONFIGURE_QUERY) != ICERR_OK)
        message("the codec " + fourccText(c.fourcc) + " has no configuration dialog; its state is read back as it is");
    HWND owner = CreateWindowExA(0, "STATIC", "avihost", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    bool cancelled = false;
    {
        const DialogAnswerWatch answer;
        ICSendMessage(hic, ICM_CONFIGURE, reinterpret_cast<DWORD_PTR>(owner), 0);
        cancelled = answer.cancelled();
    }
    if (owner) DestroyWindow(owner);
    if (cancelled) {
        ICClose(hic);
        error = configurationCancelledText();
        return false;
    }
    const LRESULT size = ICSendMessage(hic, ICM_GETSTATE, 0, 0);
    std::vector<uint8_t> state(size > 0 ? static_cast<size_t>(size) : 0);
    if (size > 0) ICSendMessage(hic, ICM_GETSTATE, reinterpret_cast<DWORD_PTR>(state.data()), state.size());
    ICClose(hic);
    if (size <= 0) {
        std::printf("configured:   the codec has no state to keep; the %s pass's state is as it was\n", passName(pass));
        return true;
    }
    // The three states share one size: a state of another length is the
    // codec's state in another form, which the other two follow.
    const size_t before = record->states[0].size();
    const bool resized = state.size() != before;
    for (int k = 0; k < 3; ++k)
        if (k == static_cast<int>(pass) || resized) record->states[k] = state;
    if (resized)
        warn("the codec's state changed from " + std::to_string(before) + " to " +
             std::to_string(state.size()) + " bytes: the other passes now start from this one; configure them again");
    const std::vector<uint8_t> blob = writeSettings(c);
    session.setState(blob);
    SettingsContents after;
    if (!readSettings(session.queryState(), after)) {
        error = "the plug-in gives no settings blob after the configuration";
        return false;
    }
    for (const CodecRecord& r : after.records)
        if (r.fourcc == c.fourcc && r.states[static_cast<int>(pass)] == state) {
            std::printf("configured:   %s pass of %s, %u bytes %s\n", passName(pass), fourccText(c.fourcc).c_str(),
                        static_cast<unsigned>(state.size()), stateDigest(state).c_str());
            return true;
        }
    error = "the plug-in did not take the configured " + std::string(passName(pass)) + "-pass state";
    return false;
}

bool passOf(const std::string& text, Pass& pass) {
    for (Pass p : {Pass::Single, Pass::First, Pass::Second})
        if (text == passName(p)) {
            pass = p;
            return true;
        }
    return false;
}

int runChoice(CommandContext& c, bool configure) {
    ChoiceRequest request;
    request.configure = configure;
    std::string stateFile;
    Pass pass = Pass::Single;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        const bool hasValue = i + 1 < c.args.size();
        if (a == "--codec" && hasValue)
            request.codec = c.args[++i];
        else if (a == "--audio" && hasValue) {
            request.audio = c.args[++i];
            const std::string problem = audioChoiceProblem(request.audio);
            if (!problem.empty()) return usageError(c, "bad value for --audio: " + problem);
        } else if (a == "--state" && hasValue)
            stateFile = c.args[++i];
        else if (configure && a == "--pass" && hasValue) {
            if (!passOf(c.args[++i], pass)) return usageError(c, "--pass takes single, first or second");
        } else if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            std::vector<std::string> valued = {"--codec", "--audio", "--state"};
            if (configure) valued.push_back("--pass");
            return usageError(c, unknownOptionText(a, valued, {}));
        } else
            return usageError(c, hasValue || a.compare(0, 2, "--") != 0 ? "unexpected argument " + a : a + " needs a value");
    }
    // A plug-in that starts from nothing has no codec chosen; only a
    // settings blob may have one.
    if (pass != Pass::Single && request.codec.empty() && stateFile.empty())
        return usageError(c, "configure --pass " + std::string(passName(pass)) + " needs a codec: give --codec, or "
                             "--state with a settings blob that has one chosen");

    PluginDebugTexts debugTexts;
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    std::string error;
    if (!stateFile.empty() && settingsFileExists(stateFile)) {
        if (!restoreSettings(s, stateFile, error)) return fail(error);
        std::printf("settings blob: restored from %s\n", stateFile.c_str());
    }
    printVideoListing(s.videoListing());
    printAudioListing(s.audioListing());

    ChoiceResult result;
    bool applied = false;
    if (pass == Pass::Single) {
        applied = applyChoice(s, request, debugTexts, result, error);
    } else {
        // The choice without the plug-in's dialog; the pass's configuration
        // after it.
        request.configure = false;
        applied = applyChoiceByBlob(s, request, result, error) && configurePass(s, pass, error);
    }
    for (const std::string& t : debugTexts.texts()) std::printf("plug-in said: %s\n", t.c_str());
    if (!applied) return fail(error);

    std::printf("chosen video: row %d, %s\n", result.videoRow, result.videoRowText.c_str());
    std::printf("chosen audio: driver %u, format %s, %s\n", result.audioReply & 0xFFFF,
                (result.audioReply >> 16) == 0xFFFF ? "none" : std::to_string(result.audioReply >> 16).c_str(),
                result.audioRowText.c_str());
    std::printf("video:        %s\n", videoChoiceText(s).c_str());
    std::printf("audio:        %s\n", s.audioDescription().c_str());
    if (configure) printCodecStates(s.queryState());
    if (!stateFile.empty()) {
        size_t bytes = 0;
        if (!saveSettings(s, stateFile, &bytes, error)) return fail(error);
        std::printf("settings blob: %u bytes written to %s\n", static_cast<unsigned>(bytes), stateFile.c_str());
    }
    return 0;
}

int runChoose(CommandContext& c) { return runChoice(c, false); }
int runConfigure(CommandContext& c) { return runChoice(c, true); }

const char kChooseUsage[] =
    "[--codec ROW|NAME|FOURCC|uncompressed] [--audio DRIVER:FORMAT|pcm] [--state FILE]\n\n"
    "Rows are those of the listings printed first. Without --codec or --audio the\n"
    "plug-in's current choice is applied again. With --state the settings blob is\n"
    "restored from FILE first (when it exists) and written back after the choice.\n"
    "The choice goes through the plug-in's options dialog, which needs a display\n"
    "(export --codec and --audio choose without one).";
const char kConfigureUsage[] =
    "[--codec ROW|NAME|FOURCC] [--audio DRIVER:FORMAT|pcm] [--pass single|first|second] [--state FILE]\n\n"
    "Runs the chosen codec's own configuration dialog (which needs a display) for\n"
    "one of its three states: the single pass (default, through the plug-in's\n"
    "options dialog), or the first or second pass of a two-pass export (both\n"
    "start from the first pass's settings, as the options dialog's buttons do).\n"
    "Only that state changes; info shows the three apart. --codec, --audio and\n"
    "--state as for choose.";

CommandRegistrar choose({"choose", "applies a codec and an audio format chosen from the listings", kChooseUsage,
                         runChoose});
CommandRegistrar configure({"configure", "applies a codec choice and runs the codec's configuration dialog",
                            kConfigureUsage, runConfigure});

} // namespace
