#include "platform/windows/system_maintenance/recipe_script.h"

#include <array>

#include "platform/file_icon/png_data_url.h"
#include "platform/windows/path/utf16.h"

namespace quillmere::platform::windows::system_maintenance {
namespace {

// The template's channel lines end in CR LF; the reader trims them.
constexpr std::string_view kTemplate =
    R"ps1(# Only compiled task recipes call these functions; nothing read at run time becomes a statement.
$windowsDirectory = '__WINDOWS__'
$client = $null
$writer = $null
$records = New-Object 'System.Collections.Generic.List[object]'
$serviceSteps = New-Object 'System.Collections.Generic.HashSet[int]'
$restartRequired = $false

try {
    $client = New-Object System.Net.Sockets.TcpClient
    $connection = $client.ConnectAsync([System.Net.IPAddress]::Loopback, __PORT__)
    if (-not $connection.Wait(1000)) {
        throw [System.TimeoutException]::new('Maintenance progress channel did not connect')
    }
    $encoding = New-Object System.Text.UTF8Encoding($false)
    $writer = New-Object System.IO.StreamWriter($client.GetStream(), $encoding)
    $writer.AutoFlush = $true
    $writer.NewLine = "`r`n"
    $writer.WriteLine('__TOKEN__')
} catch {
    # Without a channel the recipe still runs; its result then rests on the exit code.
    $writer = $null
}

function Send-QuillLine([string]$line) {
    if ($null -eq $script:writer) { return }
    try {
        $script:writer.WriteLine($line)
    } catch {
        $script:writer = $null
    }
}

function Send-QuillDiagnostic($record) {
    try {
        Send-QuillLine ($record | ConvertTo-Json -Compress)
    } catch {
    }
}

# Native tools explain a failure at the end, after banners and progress output, so the tail is kept.
function Get-QuillDiagnosticText([string]$text) {
    if ($null -eq $text -or $text.Length -le 512) { return $text }
    $start = $text.Length - 512
    if ([char]::IsLowSurrogate($text[$start])) { $start++ }
    return '[truncated]...' + $text.Substring($start)
}

function Set-QuillFailure($record, $failure) {
    $exception = $failure.Exception
    $record.result = 'Failed'
    $record.outputDetail = Get-QuillDiagnosticText ([string]$record.outputDetail + $exception.Message)
    $record.errorCategory = [int]$failure.CategoryInfo.Category
    $record.hresult = $exception.HResult
    $current = $exception
    $depth = 0
    while ($null -ne $current -and $depth -lt 8) {
        $record.rootHresult = $current.HResult
        # Windows PowerShell 5 reads 0x80070000 as a negative number: compare the facility unsigned.
        $unsigned = [uint32]([int64]$current.HResult -band 0xFFFFFFFFL)
        if (($unsigned -shr 16) -eq 0x8007) { $record.nativeError = [int]($unsigned -band 0xFFFF) }
        if ($current -is [System.ComponentModel.Win32Exception]) { $record.nativeError = $current.NativeErrorCode }
        $current = $current.InnerException
        $depth++
    }
}

function Update-QuillServiceState($record) {
    if (-not $script:serviceSteps.Contains([int]$record.index)) { return }
    try {
        $service = Get-Service -Name $record.component -ErrorAction Stop
        $record.after = [string]$service.Status
        $record.stateQueryFailed = $false
    } catch {
        $record.after = $null
        $record.stateQueryFailed = $true
    }
}

function Invoke-QuillStep([string]$component, [string]$action, [scriptblock]$body, [string]$stage = 'Execute') {
    if ($script:records.Count -ge 32) { throw 'Maintenance step limit exceeded' }
    $record = [ordered]@{
        index = $script:records.Count + 1
        component = $component
        action = $action
        stage = $stage
        result = 'Started'
        before = $null
        after = $null
        startup = $null
        stateQueryFailed = $false
        nativeError = $null
        hresult = $null
        rootHresult = $null
        errorCategory = $null
        exitCode = $null
        outputBytes = 0
        outputDetail = $null
        elapsedMs = 0
    }
    $script:records.Add($record)
    Send-QuillDiagnostic $record
    $stopwatch = [System.Diagnostics.Stopwatch]::StartNew()
    try {
        & $body $record
        # A successful step keeps its counts and state but no command output.
        $record.result = 'Succeeded'
        $record.outputDetail = $null
    } catch {
        if ($record.result -ne 'Failed') { Set-QuillFailure $record $_ }
        throw
    } finally {
        $record.elapsedMs = [int64]$stopwatch.ElapsedMilliseconds
        Update-QuillServiceState $record
        Send-QuillDiagnostic $record
    }
}

function Invoke-QuillService([string]$name, [string]$serviceAction = 'RestartOrStart') {
    [void]$script:serviceSteps.Add($script:records.Count + 1)
    Invoke-QuillStep $name 'Query' {
        param($record)
        $service = Get-Service -Name $name -ErrorAction Stop
        $record.before = [string]$service.Status
        if ($null -ne $service.StartType) { $record.startup = [string]$service.StartType }
        $resolved = $serviceAction
        if ($resolved -eq 'RestartOrStart') {
            if ($service.Status -eq 'Running') { $resolved = 'Restart' } else { $resolved = 'Start' }
        }
        $record.action = $resolved
        Send-QuillDiagnostic $record
        switch ($resolved) {
            'Restart' { Restart-Service -Name $name -Force -ErrorAction Stop }
            'Start' { Start-Service -Name $name -ErrorAction Stop }
            'Stop' { Stop-Service -Name $name -Force -ErrorAction Stop }
        }
    }
}

function Invoke-QuillNative([string]$component, [string]$executable, [string[]]$arguments = @(), [string]$stage = 'Execute', [string]$phase = '') {
    Invoke-QuillStep $component 'Run' {
        param($record)
        if (-not (Test-Path -LiteralPath $executable -PathType Leaf)) {
            throw [System.ComponentModel.Win32Exception]::new(2)
        }
        if ($phase) { Send-QuillLine ($phase + '|') }
        $lastPercent = -1
        & $executable @arguments 2>&1 | ForEach-Object {
            $line = [string]$_
            $record.outputBytes += [System.Text.Encoding]::UTF8.GetByteCount($line) + 1
            $record.outputDetail = Get-QuillDiagnosticText ([string]$record.outputDetail + $line + "`n")
            if ($phase -and $line -match '([0-9]{1,3})(?:[\.,][0-9]+)?\s*%') {
                $percent = [Math]::Min([int]$Matches[1], 100)
                if ($percent -ne $lastPercent) {
                    $lastPercent = $percent
                    Send-QuillLine ($phase + '|' + $percent)
                }
            }
        }
        $record.exitCode = $LASTEXITCODE
        if ($LASTEXITCODE -eq 3010) {
            $script:restartRequired = $true
        } elseif ($LASTEXITCODE -ne 0) {
            # Marked failed here so that the exit code and output stay the step's evidence.
            $record.result = 'Failed'
            throw 'Native maintenance command failed'
        }
    } $stage
}

$failed = $false
try {
__BODY__
} catch {
    # A failed step stops the recipe; no repair step runs only to collect diagnostics.
    $failed = $true
} finally {
    foreach ($record in $records) {
        Update-QuillServiceState $record
        Send-QuillDiagnostic $record
    }
    if ($null -ne $writer) { try { $writer.Dispose() } catch { } }
    if ($null -ne $client) { try { $client.Dispose() } catch { } }
}
if ($failed) { exit 1 }
if ($restartRequired) { exit 3010 }
exit 0
)ps1";

struct Recipe {
  std::string_view task_id;
  SystemMaintenancePhase initial_phase;
  std::string_view body;
};

constexpr std::array<Recipe, 10> kRecipes{{
    {"windows.maintenance.system-integrity", SystemMaintenancePhase::repairing_component_image,
     R"ps1(Invoke-QuillNative 'Dism' (Join-Path $windowsDirectory 'System32\dism.exe') @('/Online', '/Cleanup-Image', '/RestoreHealth') 'Execute' 'repairingComponentImage'
Invoke-QuillNative 'Sfc' (Join-Path $windowsDirectory 'System32\sfc.exe') @('/scannow') 'Execute' 'checkingSystemFiles')ps1"},
    {"windows.maintenance.search-index", SystemMaintenancePhase::rebuilding_search_index,
     R"ps1(Invoke-QuillService 'WSearch' 'Stop'
try {
    Invoke-QuillStep 'SearchSetting' 'Write' {
        param($record)
        Set-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows Search' -Name SetupCompletedSuccessfully -Type DWord -Value 0 -ErrorAction Stop
    }
} finally {
    Invoke-QuillService 'WSearch' 'Start'
})ps1"},
    {"windows.maintenance.update-components", SystemMaintenancePhase::restarting_services,
     R"ps1(Invoke-QuillService 'bits'
Invoke-QuillService 'cryptsvc'
Invoke-QuillService 'wuauserv'
Invoke-QuillStep 'usoClient' 'RequestScan' {
    param($record)
    # Started and not waited for: the scan runs on in the background.
    Start-Process -FilePath (Join-Path $windowsDirectory 'System32\UsoClient.exe') -ArgumentList 'StartScan' -WindowStyle Hidden -ErrorAction Stop
})ps1"},
    {"windows.maintenance.print-queue", SystemMaintenancePhase::repairing_print_queue,
     R"ps1(Invoke-QuillService 'Spooler' 'Stop'
try {
    Invoke-QuillStep 'PrintQueue' 'Delete' {
        param($record)
        $queue = Join-Path $windowsDirectory 'System32\spool\PRINTERS'
        if (Test-Path -LiteralPath $queue) {
            Get-ChildItem -LiteralPath $queue -Force -ErrorAction Stop | Remove-Item -Force -Recurse -ErrorAction Stop
        }
    }
} finally {
    Invoke-QuillService 'Spooler' 'Start'
})ps1"},
    {"windows.maintenance.performance-counters", SystemMaintenancePhase::rebuilding_performance_counters,
     R"ps1(Invoke-QuillNative 'Lodctr' (Join-Path $windowsDirectory 'System32\lodctr.exe') @('/R')
$lodctrWow = Join-Path $windowsDirectory 'SysWOW64\lodctr.exe'
if (Test-Path -LiteralPath $lodctrWow -PathType Leaf) {
    Invoke-QuillNative 'LodctrWow' $lodctrWow @('/R')
}
Invoke-QuillNative 'Winmgmt' (Join-Path $windowsDirectory 'System32\wbem\winmgmt.exe') @('/resyncperf')
# Verified through structured performance data rather than "lodctr /q": that can return 259 after
# printing a valid enabled provider, and this enumeration exit code must not be taken as a failure.
Invoke-QuillStep 'PerformanceData' 'Query' {
    param($record)
    $sample = Get-CimInstance -ClassName Win32_PerfRawData_PerfOS_Processor -OperationTimeoutSec 30 -ErrorAction Stop | Select-Object -First 1
    if ($null -eq $sample -or $null -eq $sample.PercentProcessorTime -or $null -eq $sample.Timestamp_PerfTime) {
        throw [System.IO.InvalidDataException]::new('Performance data is unavailable')
    }
} 'Verify')ps1"},
    {"windows.maintenance.system-disk", SystemMaintenancePhase::checking_system_disk,
     R"ps1(Invoke-QuillNative 'DiskCheck' (Join-Path $windowsDirectory 'System32\chkdsk.exe') @($windowsDirectory.Substring(0, 2), '/scan'))ps1"},
    {"windows.maintenance.audio-service", SystemMaintenancePhase::restarting_audio_service,
     R"ps1(Invoke-QuillService 'Audiosrv' 'Restart')ps1"},
    {"windows.maintenance.store-cache", SystemMaintenancePhase::resetting_store_cache,
     R"ps1(Invoke-QuillNative 'StoreCache' (Join-Path $windowsDirectory 'System32\wsreset.exe') @())ps1"},
    {"windows.maintenance.dns-cache", SystemMaintenancePhase::refreshing_network,
     R"ps1(Invoke-QuillNative 'Ipconfig' (Join-Path $windowsDirectory 'System32\ipconfig.exe') @('/flushdns'))ps1"},
    {"windows.maintenance.time-sync", SystemMaintenancePhase::synchronizing_time,
     R"ps1(Invoke-QuillService 'W32Time' 'Start'
Invoke-QuillNative 'W32Time' (Join-Path $windowsDirectory 'System32\w32tm.exe') @('/resync', '/force')
Invoke-QuillNative 'W32Time' (Join-Path $windowsDirectory 'System32\w32tm.exe') @('/query', '/status') 'Verify')ps1"},
}};

const Recipe* find_recipe(std::string_view task_id) noexcept {
  for (const Recipe& recipe : kRecipes) {
    if (recipe.task_id == task_id) return &recipe;
  }
  return nullptr;
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    at += value.size();
  }
}

}  // namespace

std::string_view maintenance_recipe_template() noexcept { return kTemplate; }

std::optional<std::string_view> build_maintenance_recipe_script(std::string_view task_id) noexcept {
  const Recipe* recipe = find_recipe(task_id);
  if (recipe == nullptr) return std::nullopt;
  return recipe->body;
}

std::optional<SystemMaintenancePhase> maintenance_recipe_initial_phase(std::string_view task_id) noexcept {
  const Recipe* recipe = find_recipe(task_id);
  if (recipe == nullptr) return std::nullopt;
  return recipe->initial_phase;
}

std::string fill_maintenance_recipe_template(std::string_view body, std::string_view windows_directory,
                                             std::uint16_t port, std::string_view token) {
  std::string script(kTemplate);
  replace_all(script, "__BODY__", body);
  std::string quoted;
  quoted.reserve(windows_directory.size());
  for (const char c : windows_directory) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  replace_all(script, "__WINDOWS__", quoted);
  replace_all(script, "__PORT__", std::to_string(port));
  replace_all(script, "__TOKEN__", token);
  return script;
}

std::string encode_powershell_command(std::string_view script) {
  const std::u16string units = path::utf8_to_utf16(script);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  }
  return file_icon::encode_standard_base64(bytes);
}

std::vector<std::string> encoded_powershell_arguments(std::string_view encoded_command) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
          "Bypass",     "-EncodedCommand", std::string(encoded_command)};
}

std::string take_channel_line(std::string& buffer, std::size_t line_feed) {
  std::string line = buffer.substr(0, line_feed + 1);
  buffer.erase(0, line_feed + 1);
  return line;
}

}  // namespace quillmere::platform::windows::system_maintenance
