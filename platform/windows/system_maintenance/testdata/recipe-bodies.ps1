# windows.maintenance.system-integrity
Invoke-QuillNative 'Dism' (Join-Path $windowsDirectory 'System32\dism.exe') @('/Online', '/Cleanup-Image', '/RestoreHealth') 'Execute' 'repairingComponentImage'
Invoke-QuillNative 'Sfc' (Join-Path $windowsDirectory 'System32\sfc.exe') @('/scannow') 'Execute' 'checkingSystemFiles'

# windows.maintenance.search-index
Invoke-QuillService 'WSearch' 'Stop'
try {
    Invoke-QuillStep 'SearchSetting' 'Write' {
        param($record)
        Set-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows Search' -Name SetupCompletedSuccessfully -Type DWord -Value 0 -ErrorAction Stop
    }
} finally {
    Invoke-QuillService 'WSearch' 'Start'
}

# windows.maintenance.update-components
Invoke-QuillService 'bits'
Invoke-QuillService 'cryptsvc'
Invoke-QuillService 'wuauserv'
Invoke-QuillStep 'usoClient' 'RequestScan' {
    param($record)
    # Started and not waited for: the scan runs on in the background.
    Start-Process -FilePath (Join-Path $windowsDirectory 'System32\UsoClient.exe') -ArgumentList 'StartScan' -WindowStyle Hidden -ErrorAction Stop
}

# windows.maintenance.print-queue
Invoke-QuillService 'Spooler' 'Stop'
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
}

# windows.maintenance.performance-counters
Invoke-QuillNative 'Lodctr' (Join-Path $windowsDirectory 'System32\lodctr.exe') @('/R')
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
} 'Verify'

# windows.maintenance.system-disk
Invoke-QuillNative 'DiskCheck' (Join-Path $windowsDirectory 'System32\chkdsk.exe') @($windowsDirectory.Substring(0, 2), '/scan')

# windows.maintenance.audio-service
Invoke-QuillService 'Audiosrv' 'Restart'

# windows.maintenance.store-cache
Invoke-QuillNative 'StoreCache' (Join-Path $windowsDirectory 'System32\wsreset.exe') @()

# windows.maintenance.dns-cache
Invoke-QuillNative 'Ipconfig' (Join-Path $windowsDirectory 'System32\ipconfig.exe') @('/flushdns')

# windows.maintenance.time-sync
Invoke-QuillService 'W32Time' 'Start'
Invoke-QuillNative 'W32Time' (Join-Path $windowsDirectory 'System32\w32tm.exe') @('/resync', '/force')
Invoke-QuillNative 'W32Time' (Join-Path $windowsDirectory 'System32\w32tm.exe') @('/query', '/status') 'Verify'

