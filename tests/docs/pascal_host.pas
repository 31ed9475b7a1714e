{ A Free Pascal host of the library through docs/delphi/quelmarn.pas: calls
  exports of every kind of declaration the unit makes (texts in and out, var
  Integer and var SmallInt outputs, a one-byte Boolean result, a procedure,
  a library-owned PAnsiChar result, the one cdecl export) and checks what
  they give.

  Usage: pascal_host PORT DIR   (PORT and PORT + 1 on 127.0.0.1 are used;
  DIR is a scratch folder). Exit status 0 when every check held. }
program pascal_host;

{$MODE DELPHI}

uses
  SysUtils, quelmarn;

var
  Failures: Integer = 0;

procedure Check(Holds: Boolean; const What: string);
begin
  if not Holds then
  begin
    WriteLn('FAILED: ', What);
    Inc(Failures);
  end;
end;

function Hex(const S: AnsiString): string;
var
  I: Integer;
begin
  Result := '';
  for I := 1 to Length(S) do
    Result := Result + IntToHex(Ord(S[I]), 2);
end;

procedure CodeTexts;
var
  Text: array[0..63] of AnsiChar;
begin
  Check(TB_GetErrMsg(QM_TB_ERR_BAD_HANDLE, Text) = 1, 'TB_GetErrMsg result');
  Check(Hex(AnsiString(PAnsiChar(@Text[0]))) = 'CEDED0A7BEE4B1FA', 'TB_GetErrMsg(-25) text');
  Check(FTP_GetErrMsg(12345, Text) = 1, 'FTP_GetErrMsg result');
  Check(AnsiString(PAnsiChar(@Text[0])) = '12345', 'FTP_GetErrMsg of a code without a text');
end;

procedure Ciphers;
var
  Cipher: array[0..63] of AnsiChar;
  Plain: array[0..63] of AnsiChar;
  Hexed: PAnsiChar;
begin
  Check(Encrypt('attack at dawn', Cipher, 'k3y'), 'Encrypt');
  Check(Decrypt(Cipher, Plain, 'k3y'), 'Decrypt');
  Check(AnsiString(PAnsiChar(@Plain[0])) = 'attack at dawn', 'DES round trip');
  Check(not Encrypt('text', Cipher, '8 chars!'), 'Encrypt refuses a key of 8 characters');
  Hexed := tenpt_1106('hello', 'key');
  Check(StrLen(Hexed) = 10, 'tenpt_1106 gives two hex digits a byte');
  Check(AnsiString(tdypt_1106(Hexed, 'key')) = 'hello', 'stream cipher round trip');
end;

procedure Conversions;
var
  Utf8: array[0..31] of AnsiChar;
  Back: array[0..31] of AnsiChar;
begin
  { U+4E2D U+6587 }
  Check(GB2312ToUTF_8(Utf8, #$D6#$D0#$CE#$C4) = 6, 'GB2312ToUTF_8 count (cdecl)');
  Check(Hex(AnsiString(PAnsiChar(@Utf8[0]))) = 'E4B8ADE69687', 'GB2312ToUTF_8 bytes');
  Check(UTF_8ToGB2312(Back, Utf8) = 4, 'UTF_8ToGB2312 count');
  Check(Hex(AnsiString(PAnsiChar(@Back[0]))) = 'D6D0CEC4', 'UTF_8ToGB2312 bytes');
  { U+20BB7 and the middle dot: the size (nil output), then the text }
  Check(GB18030ToUTF_8(nil, 0, #$95#$34#$B2#$35#$A1#$A4, 0) = 6, 'GB18030ToUTF_8 size');
  Check(GB18030ToUTF_8(Utf8, SizeOf(Utf8), #$95#$34#$B2#$35#$A1#$A4, 0) = 6, 'GB18030ToUTF_8 count');
  Check(Hex(AnsiString(PAnsiChar(@Utf8[0]))) = 'F0A0AEB7C2B7', 'GB18030ToUTF_8 bytes');
  Check(UTF_8ToGB18030(Back, 4, Utf8, 0) = QM_TEXT_ERR_OUTPUT_TOO_SMALL, 'UTF_8ToGB18030 bounded');
  Check(UTF_8ToGB18030(Back, SizeOf(Back), Utf8, 0) = 6, 'UTF_8ToGB18030 count');
  Check(Hex(AnsiString(PAnsiChar(@Back[0]))) = '9534B235A1A4', 'UTF_8ToGB18030 bytes');
end;

procedure Datagrams(Port: Integer);
var
  A, B, N: Integer;
  From: array[0..15] of AnsiChar;
  FromPort: SmallInt;
  Data: array[0..40960] of AnsiChar;
begin
  A := OpenUdpSocket('127.0.0.1', Port, 1000);
  B := OpenUdpSocket('127.0.0.1', Port + 1, 1000);
  Check((A > 0) and (B > 0), 'OpenUdpSocket');
  Check(OpenUdpSocket('127.0.0.1', 0, 0) = QM_UDP_OPEN_ERR_PORT_ZERO, 'OpenUdpSocket port 0');
  Check(WriteUdpSocket(A, '127.0.0.1', Port + 1, 'ping', 4) = 4, 'WriteUdpSocket');
  FromPort := 0;
  N := ReadUdpSocket(B, From, FromPort, Data);
  Check(N = 4, 'ReadUdpSocket count');
  Check(AnsiString(PAnsiChar(@Data[0])) = 'ping', 'ReadUdpSocket data');
  Check(AnsiString(PAnsiChar(@From[0])) = '127.0.0.1', 'ReadUdpSocket sender');
  Check(Word(FromPort) = Port, 'ReadUdpSocket sender port (var SmallInt)');
  Check(CloseUdpSocket(A) = 1, 'CloseUdpSocket');
  Check(CloseUdpSocket(B) = 1, 'CloseUdpSocket');
end;

procedure FileTransfer(Port: Integer; const Dir: string);
var
  Sender, Receiver, I, Deadline: Integer;
  Source, Target: string;
  F: File of Byte;
  Content: array[0..19999] of Byte;
  Peer: array[0..15] of AnsiChar;
  PeerPort: SmallInt;
  Percent, SenderState, ReceiverState, Elapsed: Integer;
  SenderDone, ReceiverDone: Integer;
begin
  Source := IncludeTrailingPathDelimiter(Dir) + 'source.bin';
  Target := IncludeTrailingPathDelimiter(Dir) + 'target.bin';
  for I := 0 to High(Content) do
    Content[I] := (I * 7 + 3) and $FF;
  AssignFile(F, Source);
  Rewrite(F);
  BlockWrite(F, Content, Length(Content));
  CloseFile(F);

  Sender := TB_OpenSocket('127.0.0.1', Port, 8000, 2, 1000, 32, 'ansi');
  Receiver := TB_OpenSocket('127.0.0.1', Port + 1, 8000, 2, 1000, 32, 'ansi');
  Check((Sender > 0) and (Receiver > 0), 'TB_OpenSocket');
  Check(TB_OpenSocket('127.0.0.1', 32768, 8000, 2, 1000, 32, 'ansi') =
        QM_TB_ERR_PORT_OUT_OF_RANGE, 'TB_OpenSocket port 32768');
  Check(TB_StartRev(Receiver, PAnsiChar(AnsiString(Target))) = 1, 'TB_StartRev');
  Check(TB_StartSend(Sender, '127.0.0.1', Port + 1, PAnsiChar(AnsiString(Source))) = 1,
        'TB_StartSend');
  SenderDone := 0;
  ReceiverDone := 0;
  Deadline := 0;
  { Each final state is reported once: keep the first one seen. }
  while ((SenderDone = 0) or (ReceiverDone = 0)) and (Deadline < 3000) do
  begin
    TimeDelay(10);
    Inc(Deadline);
    if SenderDone = 0 then
    begin
      Check(TB_QueryStatus(Sender, Peer, PeerPort, Percent, SenderState, Elapsed) = 1,
            'TB_QueryStatus (sender)');
      if (SenderState <> QM_TB_STATE_TRANSFERRING) and (SenderState <> QM_TB_STATE_READY) then
        SenderDone := SenderState;
    end;
    if ReceiverDone = 0 then
    begin
      Check(TB_QueryStatus(Receiver, Peer, PeerPort, Percent, ReceiverState, Elapsed) = 1,
            'TB_QueryStatus (receiver)');
      if (ReceiverState <> QM_TB_STATE_TRANSFERRING) and (ReceiverState <> QM_TB_STATE_READY) then
      begin
        ReceiverDone := ReceiverState;
        Check(Percent = 100, 'TB_QueryStatus percent at the end');
        Check(AnsiString(PAnsiChar(@Peer[0])) = '127.0.0.1', 'TB_QueryStatus peer');
        Check(Word(PeerPort) = Port, 'TB_QueryStatus peer port (var SmallInt)');
      end;
    end;
  end;
  Check(SenderDone = QM_TB_STATE_SUCCEEDED, 'sender ends in 78, not ' + IntToStr(SenderDone));
  Check(ReceiverDone = QM_TB_STATE_SUCCEEDED, 'receiver ends in 78, not ' + IntToStr(ReceiverDone));
  Check(TB_CloseSocket(Sender) = 1, 'TB_CloseSocket');
  Check(TB_CloseSocket(Receiver) = 1, 'TB_CloseSocket');
  Check(TB_CloseSocket(Receiver) = QM_TB_ERR_BAD_HANDLE, 'a second TB_CloseSocket');

  FillChar(Content, SizeOf(Content), 0);
  AssignFile(F, Target);
  Reset(F);
  Check(FileSize(F) = 20000, 'the received file has 20000 bytes');
  BlockRead(F, Content, Length(Content));
  CloseFile(F);
  for I := 0 to High(Content) do
    if Content[I] <> ((I * 7 + 3) and $FF) then
    begin
      Check(False, 'received byte ' + IntToStr(I));
      Break;
    end;
end;

var
  Port: Integer;
begin
  if ParamCount <> 2 then
  begin
    WriteLn('usage: pascal_host PORT DIR');
    Halt(2);
  end;
  Port := StrToInt(ParamStr(1));
  CodeTexts;
  Ciphers;
  Conversions;
  Datagrams(Port);
  FileTransfer(Port, ParamStr(2));
  if Failures = 0 then
    WriteLn('pascal host: every check held')
  else
    WriteLn('pascal host: ', Failures, ' checks failed');
  Halt(Ord(Failures <> 0));
end.
