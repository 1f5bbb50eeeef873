
$ErrorActionPreference = 'Stop'
[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
Add-Type -AssemblyName System.Drawing
Add-Type -TypeDefinition @"
using System;
using System.Runtime.InteropServices;
public static class QuillmereShellIcon {
  [DllImport("shell32.dll", CharSet = CharSet.Unicode)]
  public static extern int SHDefExtractIcon(string iconFile, int iconIndex, uint flags,
    out IntPtr largeIcon, out IntPtr smallIcon, uint iconSize);
  [DllImport("user32.dll", SetLastError = true)]
  [return: MarshalAs(UnmanagedType.Bool)]
  public static extern bool DestroyIcon(IntPtr icon);
}
"@
$items = [Console]::In.ReadToEnd() | ConvertFrom-Json
$results = New-Object System.Collections.Generic.List[object]
foreach ($item in @($items)) {
  $image = $null; $icon = $null; $bitmap = $null; $graphics = $null; $stream = $null
  try {
    $source = [string]$item.source
    $background = [System.Drawing.Color]::Transparent
    if ($null -ne $item.background -and [string]$item.background -ne '' -and
        -not ([string]$item.background).Equals('transparent', [StringComparison]::OrdinalIgnoreCase)) {
      $background = [System.Drawing.ColorTranslator]::FromHtml([string]$item.background)
    }
    $extension = [System.IO.Path]::GetExtension($source).ToLowerInvariant()
    if ($extension -eq '.png' -or $extension -eq '.jpg' -or $extension -eq '.jpeg') {
      $image = [System.Drawing.Image]::FromFile($source)
    } else {
      $large = [IntPtr]::Zero; $small = [IntPtr]::Zero
      $size = [uint32]((32 -shl 16) -bor 256)
      $result = [QuillmereShellIcon]::SHDefExtractIcon($source, 0, 0, [ref]$large, [ref]$small, $size)
      try {
        if ($result -ge 0 -and $large -ne [IntPtr]::Zero) {
          $icon = [System.Drawing.Icon]::FromHandle($large).Clone()
          $image = $icon.ToBitmap()
        }
      } finally {
        if ($large -ne [IntPtr]::Zero) { [void][QuillmereShellIcon]::DestroyIcon($large) }
        if ($small -ne [IntPtr]::Zero) { [void][QuillmereShellIcon]::DestroyIcon($small) }
      }
    }
    if ($null -eq $image) { continue }
    $bitmap = New-Object System.Drawing.Bitmap 128, 128
    $graphics = [System.Drawing.Graphics]::FromImage($bitmap)
    $graphics.Clear($background)
    $graphics.InterpolationMode = [System.Drawing.Drawing2D.InterpolationMode]::HighQualityBicubic
    $graphics.PixelOffsetMode = [System.Drawing.Drawing2D.PixelOffsetMode]::HighQuality
    $graphics.SmoothingMode = [System.Drawing.Drawing2D.SmoothingMode]::HighQuality
    $graphics.DrawImage($image, 0, 0, 128, 128)
    $stream = New-Object System.IO.MemoryStream
    $bitmap.Save($stream, [System.Drawing.Imaging.ImageFormat]::Png)
    $results.Add([pscustomobject]@{ source = $source; data = [Convert]::ToBase64String($stream.ToArray()) })
  } catch {
  } finally {
    if ($null -ne $stream) { $stream.Dispose() }
    if ($null -ne $graphics) { $graphics.Dispose() }
    if ($null -ne $bitmap) { $bitmap.Dispose() }
    if ($null -ne $image) { $image.Dispose() }
    if ($null -ne $icon) { $icon.Dispose() }
  }
}
[Console]::Out.Write((ConvertTo-Json -InputObject @($results.ToArray()) -Compress))
