#!/usr/bin/perl
# Holds the player's guide to the program's own texts, both ways:
#   - every message box the program can show, and every command of its
#     menus, is quoted in the guide, as 「text」, word for word;
#   - every 「quote」 in the guide is a text of the program (a box, a log
#     line, a tray tip, a dialog's or menu's label), a box's text as the log
#     repeats it ("Error:" and the text), a text of Windows listed below, or
#     the title of one of the guide's own sections.
# The program's texts are read from the message headers and the resource
# script, as the compiler reads them, so neither side can change alone.
#   guide_texts.pl SOURCE_DIR GUIDE     (docs/players-ja.md or the zip's readme.txt)
# Everything is compared as UTF-8 bytes.
use strict;
use warnings;

my ($source, $guide_file) = @ARGV;
die "usage: $0 SOURCE_DIR GUIDE\n" unless defined $guide_file;

my @headers = map { "$source/$_" }
    qw(shell/messages.h support/messages.h relay/messages.h config/map_invert.h);
my $resource_script = "$source/shell/win/kestro.rc";

# Texts of Windows itself that the guide tells the player to look for.
# (The file properties' button of Windows 7 and 8.1 is ブロックの解除.)
my @windows_texts = (
  'すべて展開', '展開', '詳細情報', '実行', 'プロパティ', '全般', '許可する',
  'ブロックの解除', 'OK', 'アクセスを許可する',
);

sub slurp {
  my ($path) = @_;
  open(my $in, '<:raw', $path) or die "cannot read $path: $!\n";
  local $/;
  return <$in>;
}

sub unescape_c {
  my ($text) = @_;
  my %simple = (n => "\n", r => "\r", t => "\t", '0' => "\0", '"' => '"', "'" => "'", '\\' => '\\');
  $text =~ s/\\([nrt0"'\\])/$simple{$1}/g;
  return $text;
}

my $version_header = slurp("$source/support/version.h");
my ($version_text) = $version_header =~ /#define KESTRO_VERSION_TEXT "([^"]*)"/
    or die "support/version.h: no KESTRO_VERSION_TEXT\n";

# name => [texts]: a constant's texts, split at its line ends and its
# terminators (the file dialogs' filter holds several).
my %constants;
for my $header (@headers) {
  my $code = slurp($header);
  $code =~ s{//[^\n]*}{}g;
  while ($code =~ /inline\s+constexpr\s+(?:const\s+)?char\s*\*?\s*(k\w+)[^=;]*=\s*(.*?);/sg) {
    my ($name, $value) = ($1, $2);
    # Adjacent literals (and the version macro) form one text; an array's
    # commas part its texts.
    my @texts;
    my $text = '';
    while ($value =~ /"((?:[^"\\]|\\.)*)"|(KESTRO_VERSION_TEXT)|(,)/g) {
      if (defined $3) {
        push @texts, $text;
        $text = '';
      } else {
        $text .= defined $1 ? unescape_c($1) : $version_text;
      }
    }
    push @texts, $text;
    $constants{$name} = [grep { $_ ne '' } map { split /\r\n|\0/ } @texts];
  }
}
die "no texts read from the message headers\n" unless %constants;

# The message boxes: every kBox constant, and every constant the program
# hands to showMessageBox directly.
my %box_names = map { $_ => 1 } grep { /^kBox/ } keys %constants;
for my $folder (qw(shell support relay config)) {
  for my $file (glob("$source/$folder/*.cpp $source/$folder/*/*.cpp")) {
    my $code = slurp($file);
    $box_names{$1} = 1 while $code =~ /showMessageBox\(\s*(k\w+)/g;
  }
}
my @boxes;
for my $name (sort keys %box_names) {
  die "showMessageBox is given $name, which no message header defines\n"
      unless exists $constants{$name};
  push @boxes, @{$constants{$name}};
}

# The resource script's texts as the dialogs show them (no mnemonic marks),
# and among them the menus' commands, each of which the guide names.
my @resource_texts;
my @menu_texts;
{
  my $script = slurp($resource_script);
  $script =~ s{//[^\n]*}{}g;
  while ($script =~ /"((?:[^"]|"")*)"/g) {
    (my $text = $1) =~ s/""/"/g;
    $text =~ s/&//g;
    push @resource_texts, $text if $text ne '';
  }
  while ($script =~ /^\s*MENUITEM\s+"((?:[^"]|"")*)"/mg) {
    (my $text = $1) =~ s/""/"/g;
    $text =~ s/&//g;
    push @menu_texts, $text;
  }
  die "no menu commands read from the resource script\n" unless @menu_texts;
}

my $guide = slurp($guide_file);
$guide =~ s/^\xEF\xBB\xBF//;
$guide =~ s/\r\n/\n/g;
$guide =~ s/<!--.*?-->//sg;

# Section titles: a line underlined with = or -.
my @headings = $guide =~ /^([^\n]+)\n(?:=+|-+)\n/mg;
s/^\s+|\s+$//g for @headings;

# A program text as a pattern: a format's fields stand for any text, "…" or
# an example.
sub text_pattern {
  my ($text) = @_;
  my $pattern = quotemeta($text);
  $pattern =~ s/\\%[-0-9]*[sdu]/(?:(?!」).)+/g;
  return qr/^$pattern$/s;
}

my @quotes;
while ($guide =~ /「((?:(?!」).)*)」/sg) {
  (my $quote = $1) =~ s/\n\s*//g;
  $quote =~ s/`//g;
  push @quotes, $quote;
}

my $failures = 0;
sub failure {
  print STDERR "FAIL: $_[0]\n";
  $failures++;
}

for my $box (@boxes) {
  my $pattern = text_pattern($box);
  failure("the guide does not quote the box 「$box」") unless grep { $_ =~ $pattern } @quotes;
}

for my $command (@menu_texts) {
  failure("the guide does not name the menu command 「$command」")
      unless grep { $_ eq $command } @quotes;
}

my @program_patterns = map { text_pattern($_) } map { @$_ } values %constants;
my @box_log_patterns = map { text_pattern("Error:$_") } @boxes;
my %plain = map { $_ => 1 } (@resource_texts, @windows_texts, @headings);
for my $quote (@quotes) {
  next if $plain{$quote};
  next if grep { $quote =~ $_ } @program_patterns, @box_log_patterns;
  failure("the guide quotes 「$quote」, which is no text of the program, of Windows or a section of the guide");
}

if ($failures) {
  print STDERR "$failures check(s) failed\n";
  exit 1;
}
printf "%d quotes checked; %d boxes quoted\n", scalar @quotes, scalar @boxes;
