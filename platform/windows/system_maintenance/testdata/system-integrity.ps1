# Only compiled task recipes call these functions; nothing read at run time becomes a statement.
$windowsDirectory = 'C:\Windows'
$client = $null
$writer = $null
$records = New-Object 'System.Collections.Generic.List[object]'
$serviceSteps = New-Object 'System.Collections.Generic.HashSet[int]'
$restartRequired = $false

try {
    $client = New-Object System.Net.Sockets.TcpClient
    $connection = $client.ConnectAsync([System.Net.IPAddress]::Loopback, 50123)
    if (-not $connection.Wait(1000)) {
        throw [System.TimeoutException]::new('Maintenance progress channel did not connect')
    }
    $encoding = New-Object System.Text.UTF8Encoding($false)
    $writer = New-Object System.IO.StreamWriter($client.GetStream(), $encoding)
    $writer.AutoFlush = $true
    $writer.NewLine = "`r`n"
    $writer.WriteLine('00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff')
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
Invoke-QuillNative 'Dism' (Join-Path $windowsDirectory 'System32\dism.exe') @('/Online', '/Cleanup-Image', '/RestoreHealth') 'Execute' 'repairingComponentImage'
Invoke-QuillNative 'Sfc' (Join-Path $windowsDirectory 'System32\sfc.exe') @('/scannow') 'Execute' 'checkingSystemFiles'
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
