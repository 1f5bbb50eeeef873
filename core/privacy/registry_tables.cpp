#include <array>

#include "core/privacy/registry_traces.h"

namespace quillmere::core::privacy {

namespace {

using enum RegistryEntryShape;

constexpr std::array<std::string_view, 1> kRecentDocs = {
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)"};
constexpr std::array<std::string_view, 4> kUserAssist = {
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\UserAssist\{5E6AB780-7743-11CF-A12B-00AA004AE837}\Count)",
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\UserAssist\{75048700-EF1F-11D0-9888-006097DEACF9}\Count)",
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\UserAssist\{CEBFF5CD-ACE2-4F4F-9178-9926F41749EA}\Count)",
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\UserAssist\{F4E57C4B-2036-45F0-A9AB-443BCFE33D9F}\Count)"};
constexpr std::array<std::string_view, 2> kNetwork = {
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Map Network Drive MRU)",
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\FindComputerMRU)"};
constexpr std::array<std::string_view, 2> kFolderView = {
    R"(Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\Bags)",
    R"(Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\BagMRU)"};
constexpr std::array<std::string_view, 1> kPrinter = {
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\PrnPortsMRU)"};
constexpr std::array<std::string_view, 1> kRunDialog = {R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RunMRU)"};
constexpr std::array<std::string_view, 4> kFileDialog = {
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32\OpenSaveMRU)",
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32\OpenSavePidlMRU)",
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32\LastVisitedMRU)",
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32\LastVisitedPidlMRU)"};
constexpr std::array<std::string_view, 1> kSearch = {
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\WordWheelQuery)"};
constexpr std::array<std::string_view, 1> kTypedPaths = {
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\TypedPaths)"};

constexpr RegistryTraceEntry whole_key(std::string_view key) { return {WholeKey, key}; }
constexpr RegistryTraceEntry metadata_key(std::string_view key) { return {MetadataKey, key}; }
constexpr RegistryTraceEntry named_value(std::string_view key, std::string_view value) {
  return {NamedValue, key, value};
}
constexpr RegistryTraceEntry office_mru(std::string_view child, std::string_view base, std::string_view application) {
  return {OfficeMru, base, {}, child, application};
}
constexpr RegistryTraceEntry direct_children(std::string_view key, std::string_view value) {
  return {DirectChildRecords, key, value};
}

constexpr std::array kWordDocuments = {
    whole_key(R"(Software\Microsoft\Office\11.0\Word\File MRU)"),
    whole_key(R"(Software\Microsoft\Office\12.0\Word\File MRU)"),
    whole_key(R"(Software\Microsoft\Office\14.0\Word\File MRU)"),
    whole_key(R"(Software\Microsoft\Office\15.0\Word\File MRU)"),
    office_mru({}, R"(Software\Microsoft\Office\16.0\Word\File MRU)", "Word"),
    office_mru("File MRU", R"(Software\Microsoft\Office\16.0\Word\User MRU)", "Word")};
constexpr std::array kWordLocations = {
    office_mru({}, R"(Software\Microsoft\Office\16.0\Word\Place MRU)", "Word"),
    office_mru("Place MRU", R"(Software\Microsoft\Office\16.0\Word\User MRU)", "Word")};
constexpr std::array kWordSearches = {whole_key(R"(Software\Microsoft\Office\12.0\Common\Open Find\Microsoft Word)"),
                                      whole_key(R"(Software\Microsoft\Office\14.0\Common\Open Find\Microsoft Word)"),
                                      whole_key(R"(Software\Microsoft\Office\15.0\Common\Open Find\Microsoft Word)"),
                                      whole_key(R"(Software\Microsoft\Office\16.0\Common\Open Find\Microsoft Word)")};
constexpr std::array kExcelDocuments = {
    whole_key(R"(Software\Microsoft\Office\9.0\Excel\Recent Files)"),
    whole_key(R"(Software\Microsoft\Office\11.0\Excel\Recent Files)"),
    whole_key(R"(Software\Microsoft\Office\12.0\Excel\File MRU)"),
    whole_key(R"(Software\Microsoft\Office\14.0\Excel\File MRU)"),
    whole_key(R"(Software\Microsoft\Office\15.0\Excel\File MRU)"),
    office_mru({}, R"(Software\Microsoft\Office\16.0\Excel\File MRU)", "Excel"),
    office_mru("File MRU", R"(Software\Microsoft\Office\16.0\Excel\User MRU)", "Excel")};
constexpr std::array kExcelLocations = {
    office_mru({}, R"(Software\Microsoft\Office\16.0\Excel\Place MRU)", "Excel"),
    office_mru("Place MRU", R"(Software\Microsoft\Office\16.0\Excel\User MRU)", "Excel")};
constexpr std::array kExcelSearches = {whole_key(R"(Software\Microsoft\Office\12.0\Common\Open Find\Microsoft Excel)"),
                                       whole_key(R"(Software\Microsoft\Office\14.0\Common\Open Find\Microsoft Excel)"),
                                       whole_key(R"(Software\Microsoft\Office\15.0\Common\Open Find\Microsoft Excel)"),
                                       whole_key(R"(Software\Microsoft\Office\16.0\Common\Open Find\Microsoft Excel)")};
constexpr std::array kPowerPointDocuments = {
    whole_key(R"(Software\Microsoft\Office\9.0\PowerPoint\Recent File List)"),
    whole_key(R"(Software\Microsoft\Office\11.0\PowerPoint\Recent File List)"),
    whole_key(R"(Software\Microsoft\Office\12.0\PowerPoint\File MRU)"),
    whole_key(R"(Software\Microsoft\Office\14.0\PowerPoint\File MRU)"),
    whole_key(R"(Software\Microsoft\Office\15.0\PowerPoint\File MRU)"),
    office_mru({}, R"(Software\Microsoft\Office\16.0\PowerPoint\File MRU)", "PowerPoint"),
    office_mru("File MRU", R"(Software\Microsoft\Office\16.0\PowerPoint\User MRU)", "PowerPoint")};
constexpr std::array kPowerPointLocations = {
    office_mru({}, R"(Software\Microsoft\Office\16.0\PowerPoint\Place MRU)", "PowerPoint"),
    office_mru("Place MRU", R"(Software\Microsoft\Office\16.0\PowerPoint\User MRU)", "PowerPoint")};
constexpr std::array kPowerPointSearches = {
    whole_key(R"(Software\Microsoft\Office\12.0\Common\Open Find\Microsoft PowerPoint)"),
    whole_key(R"(Software\Microsoft\Office\14.0\Common\Open Find\Microsoft PowerPoint)"),
    whole_key(R"(Software\Microsoft\Office\15.0\Common\Open Find\Microsoft PowerPoint)"),
    whole_key(R"(Software\Microsoft\Office\16.0\Common\Open Find\Microsoft PowerPoint)")};
constexpr std::array kWpsDocuments = {
    whole_key(R"(Software\Kingsoft\Office\6.0\plugins\ksomisc\RecentFiles\wpsoffice)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\wps\RecentFiles)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\et\RecentFiles)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\wpp\RecentFiles)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\pdf\RecentFiles)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\ofd\RecentFiles)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\plugins\ksomisc\RecentFiles\wps)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\plugins\ksomisc\RecentFiles\et)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\plugins\ksomisc\RecentFiles\wpp)"),
    metadata_key(R"(Software\Kingsoft\Office\6.0\plugins\ksomisc\RecentFiles\pdf)")};
constexpr std::array kWpsFolders = {
    direct_children(R"(Software\Kingsoft\Office\6.0\Common\FileDialog\RecentFolder)", "path")};
constexpr std::array kWordPad = {
    whole_key(R"(Software\Microsoft\Windows\CurrentVersion\Applets\Wordpad\Recent File List)")};
constexpr std::array kAcrobat = {
    direct_children(R"(Software\Adobe\Acrobat Reader\DC\AVGeneral\cRecentFiles)", "tFileName"),
    direct_children(R"(Software\Adobe\Acrobat Reader\2020\AVGeneral\cRecentFiles)", "tFileName"),
    direct_children(R"(Software\Adobe\Acrobat Reader\2017\AVGeneral\cRecentFiles)", "tFileName"),
    direct_children(R"(Software\Adobe\Acrobat Reader\2015\AVGeneral\cRecentFiles)", "tFileName"),
    direct_children(R"(Software\Adobe\Acrobat Reader\11.0\AVGeneral\cRecentFiles)", "tFileName")};

constexpr std::string_view kTerminalDefault = R"(Software\Microsoft\Terminal Server Client\Default)";
constexpr std::array kRemoteDesktop = {metadata_key(R"(Software\Microsoft\Terminal Server Client\Servers)"),
                                       named_value(kTerminalDefault, "MRU0"),
                                       named_value(kTerminalDefault, "MRU1"),
                                       named_value(kTerminalDefault, "MRU2"),
                                       named_value(kTerminalDefault, "MRU3"),
                                       named_value(kTerminalDefault, "MRU4"),
                                       named_value(kTerminalDefault, "MRU5"),
                                       named_value(kTerminalDefault, "MRU6"),
                                       named_value(kTerminalDefault, "MRU7"),
                                       named_value(kTerminalDefault, "MRU8"),
                                       named_value(kTerminalDefault, "MRU9")};
constexpr std::array kSevenZip = {
    named_value(R"(Software\7-Zip\Compression)", "ArcHistory"), whole_key(R"(Software\7-Zip\Compression\ArcHistory)"),
    named_value(R"(Software\7-Zip\Extraction)", "PathHistory"), whole_key(R"(Software\7-Zip\Extraction\PathHistory)"),
    named_value(R"(Software\7-Zip\FM)", "CopyHistory"),         named_value(R"(Software\7-Zip\FM)", "FolderHistory"),
    named_value(R"(Software\7-Zip\FM)", "PanelPath0"),          named_value(R"(Software\7-Zip\FM)", "PanelPath1")};
constexpr std::array kTeamViewer = {named_value(R"(Software\TeamViewer)", "Last_Machine_Connections"),
                                    named_value(R"(Software\TeamViewer)", "Last_Machine_Connections_UD"),
                                    named_value(R"(Software\TeamViewer\Version15)", "Last_Machine_Connections"),
                                    named_value(R"(Software\TeamViewer\Version14)", "Last_Machine_Connections"),
                                    named_value(R"(Software\TeamViewer\Version13)", "Last_Machine_Connections"),
                                    named_value(R"(Software\TeamViewer\Version12)", "Last_Machine_Connections"),
                                    named_value(R"(Software\TeamViewer\Version11)", "Last_Machine_Connections"),
                                    named_value(R"(Software\TeamViewer\Version10)", "Last_Machine_Connections"),
                                    named_value(R"(Software\TeamViewer\Version9)", "Last_Machine_Connections")};
constexpr std::array kTortoiseSvn = {whole_key(R"(Software\TortoiseSVN\History)")};
constexpr std::array kWinRar = {whole_key(R"(Software\WinRAR\ArcHistory)"),
                                whole_key(R"(Software\WinRAR\DialogEditHistory\ArcName)"),
                                whole_key(R"(Software\WinRAR\DialogEditHistory\ArcCmtName)"),
                                whole_key(R"(Software\WinRAR\DialogEditHistory\ExtrPath)"),
                                whole_key(R"(Software\WinRAR\DialogEditHistory\FindArcNames)"),
                                whole_key(R"(Software\WinRAR\DialogEditHistory\FindNames)"),
                                whole_key(R"(Software\WinRAR\DialogEditHistory\FindText)"),
                                whole_key(R"(Software\WinRAR\DialogEditHistory\WizArcName)"),
                                named_value(R"(Software\WinRAR\General)", "LastFolder")};
constexpr std::array kWinZip = {whole_key(R"(Software\Nico Mak Computing\WinZip\mru\jobs)"),
                                whole_key(R"(Software\Nico Mak Computing\WinZip\mru\archives)")};

}  // namespace

std::span<const std::string_view> system_registry_roots(SystemPrivacySourceKind kind) noexcept {
  using enum SystemPrivacySourceKind;
  switch (kind) {
    case RecentDocumentHistory:
      return kRecentDocs;
    case ApplicationUsageHistory:
      return kUserAssist;
    case NetworkConnectionHistory:
      return kNetwork;
    case FolderViewHistory:
      return kFolderView;
    case PrinterHistory:
      return kPrinter;
    case RunDialogHistory:
      return kRunDialog;
    case FileDialogHistory:
      return kFileDialog;
    case SystemSearchHistory:
      return kSearch;
    case ExplorerPathHistory:
      return kTypedPaths;
    default:
      return {};
  }
}

std::span<const RegistryTraceEntry> registry_trace_table(ApplicationTraceKind kind) noexcept {
  using enum ApplicationTraceKind;
  switch (kind) {
    case WordRecentDocuments:
      return kWordDocuments;
    case WordRecentLocations:
      return kWordLocations;
    case WordRecentSearches:
      return kWordSearches;
    case ExcelRecentDocuments:
      return kExcelDocuments;
    case ExcelRecentLocations:
      return kExcelLocations;
    case ExcelRecentSearches:
      return kExcelSearches;
    case PowerPointRecentDocuments:
      return kPowerPointDocuments;
    case PowerPointRecentLocations:
      return kPowerPointLocations;
    case PowerPointRecentSearches:
      return kPowerPointSearches;
    case WpsRecentDocuments:
      return kWpsDocuments;
    case WpsRecentFolders:
      return kWpsFolders;
    case WordPadRecentDocuments:
      return kWordPad;
    case AcrobatReaderRecentDocuments:
      return kAcrobat;
    case RemoteDesktopConnections:
      return kRemoteDesktop;
    case SevenZipHistory:
      return kSevenZip;
    case TeamViewerConnections:
      return kTeamViewer;
    case TortoiseSvnHistory:
      return kTortoiseSvn;
    case WinRarHistory:
      return kWinRar;
    case WinZipHistory:
      return kWinZip;
    default:
      return {};
  }
}

}  // namespace quillmere::core::privacy
